// Status texts, sequence numbers, byte queues and the cutting of the input
// stream into packets.
#include "shared/stp_transport/stp_transport.h"

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_number.h"
#include "shared/platform/platform_socket.h"

// The texts of socket errors of send and recv, by error number.
#define STP_SOCKET_ERROR_TEXTS(X)                         \
    X(KVT_WSAEINTR, "Call cancelled")                     \
    X(KVT_WSAEACCES, "Cannot broadcast")                  \
    X(KVT_WSAEFAULT, "Page fault")                        \
    X(KVT_WSAEINVAL, "Socket is not bound")               \
    X(KVT_WSAEINPROGRESS, "Call in progress")             \
    X(KVT_WSAENOTSOCK, "Not a valid socket")              \
    X(KVT_WSAEMSGSIZE, "Too big for message-type socket") \
    X(KVT_WSAEOPNOTSUPP, "Operation not supported")       \
    X(KVT_WSAENETDOWN, "Network subsystem has failed")    \
    X(KVT_WSAENETRESET, "Keep-alive failed")              \
    X(KVT_WSAECONNABORTED, "Virtual circuit terminated")  \
    X(KVT_WSAECONNRESET, "Virtual circuit reset")         \
    X(KVT_WSAENOBUFS, "No buffer space is available")     \
    X(KVT_WSAENOTCONN, "Not connected")                   \
    X(KVT_WSAESHUTDOWN, "The socket has been shut down")  \
    X(KVT_WSAETIMEDOUT, "Low-level timeout failure")      \
    X(KVT_WSAEHOSTUNREACH, "Host unreachable")            \
    X(KVT_WSANOTINITIALISED, "WSA not initialized")

namespace {

// The cap on both the pending length and the buffer size. It sits just under INT32_MAX so that the
// int32_t fields length_ and capacity_ can always hold it.
constexpr int64_t kMaxQueue = 0x7FFFFFF0;

// Pads a length up to the next multiple of 4: 13 -> 16, 16 -> 16, 0 -> 0. It takes int64_t so that
// a uint32_t length near 2^32 cannot wrap when 3 is added.
int64_t roundUp4(int64_t n)
{
    return (n + 3) & ~int64_t{3};
}

// A little-endian word.
uint32_t loadU32(const uint8_t* p)
{
    // Starts at 0 so that the result has a defined value whatever the conversion call writes; that
    // call's own result is ignored.
    uint32_t v = 0;
    (void)gen_bytes_to_u32(p, &v, 0);
    return v;
}

}  // namespace

const char* stpSocketErrorText(int32_t code)
{
    // The shared table expands to one case per entry, so all three text functions stay keyed by
    // the same error numbers; an unlisted code gives null.
    switch (code) {
#define STP_TEXT_CASE(c, t) \
    case c:                 \
        return t;
        STP_SOCKET_ERROR_TEXTS(STP_TEXT_CASE)
#undef STP_TEXT_CASE
        default:
            return nullptr;
    }
}

const char* stpWriteErrorText(int32_t code)
{
    switch (code) {
// The prefix joins each table text by string-literal concatenation, so every case returns a static
// constant, as STPStatus texts must be.
#define STP_TEXT_CASE(c, t) \
    case c:                 \
        return "[handleWrite]: " t;
        STP_SOCKET_ERROR_TEXTS(STP_TEXT_CASE)
#undef STP_TEXT_CASE
        default:
            return "[handleWrite]: write failed";
    }
}

const char* stpReadErrorText(int32_t code)
{
// The prefix macro is undefined after the switch so that it does not leak into the rest of the
// file.
#define STP_READ_PREFIX "[handleRead] read failed, closing connection, caused by: "
    switch (code) {
#define STP_TEXT_CASE(c, t) \
    case c:                 \
        return STP_READ_PREFIX t;
        STP_SOCKET_ERROR_TEXTS(STP_TEXT_CASE)
#undef STP_TEXT_CASE
        default:
            return STP_READ_PREFIX "Unknown error type";
    }
#undef STP_READ_PREFIX
}

TraceStatus stpFailure(const STPStatus& status, uint64_t offset)
{
    // Status codes not listed below, such as 2, 4 or 6, map to the generic kFailed.
    TraceErrorCode code = TraceErrorCode::kFailed;
    switch (status.code) {
        case STP_STATUS_OK:
            return TraceStatus::ok();
        case STP_STATUS_CONNECTION_FAILED:
            code = TraceErrorCode::kConnectionFailed;
            break;
        case STP_STATUS_INVALID_REQUEST:
            code = TraceErrorCode::kInvalidRequest;
            break;
        case STP_STATUS_PEER_CLOSED:
            code = TraceErrorCode::kPeerClosed;
            break;
        case STP_STATUS_TIMED_OUT:
            code = TraceErrorCode::kTimedOut;
            break;
        case STP_STATUS_NOT_SUPPORTED:
            code = TraceErrorCode::kNotSupported;
            break;
        default:
            break;
    }
    // A null text becomes "", so TraceStatus never receives a null pointer.
    return TraceStatus::error(code, status.text ? status.text : "", offset);
}

uint32_t stpNextSequence(uint32_t* counter)
{
    ++*counter;
    // After 0xFFFFFFFF the counter wraps to 0 and is bumped to 1, so 0 is never handed out as a
    // sequence.
    if (*counter == 0) *counter = 1;
    return *counter;
}

// ---------------------------------------------------------------------------
// Byte queues

STPByteQueue::STPByteQueue(int32_t size)
    : initialSize_(size > 0 ? size : kSTPQueueSize),
      capacity_(initialSize_),
      buffer_(static_cast<uint8_t*>(gen_alloc_hook(1, static_cast<uint64_t>(initialSize_))))
{
}

STPByteQueue::~STPByteQueue()
{
    gen_free_hook(buffer_);
}

void STPByteQueue::reset()
{
    // The buffer is always reallocated at the initial size, even if it already has that size; owed
    // padding is dropped with it.
    gen_free_hook(buffer_);
    buffer_ = static_cast<uint8_t*>(gen_alloc_hook(1, static_cast<uint64_t>(initialSize_)));
    capacity_ = initialSize_;
    start_ = 0;
    length_ = 0;
    skip_ = 0;
}

void STPByteQueue::replaceBuffer(int64_t newCapacity, int32_t keepFrom, int32_t keepBytes, int32_t newStart)
{
    // Copies keepBytes from keepFrom to newStart in the new buffer, then frees the old one.
    // length_ is left as it was, so callers pass keepBytes equal to length_.
    auto* fresh = static_cast<uint8_t*>(gen_alloc_hook(1, static_cast<uint64_t>(newCapacity)));
    if (keepBytes > 0) memcpy(fresh + newStart, buffer_ + keepFrom, static_cast<size_t>(keepBytes));
    gen_free_hook(buffer_);
    buffer_ = fresh;
    capacity_ = static_cast<int32_t>(newCapacity);
    start_ = newStart;
}

bool STPByteQueue::appendPacket(const uint8_t* bytes, uint32_t n)
{
    // space includes the padding, e.g. n = 45 gives 48. Only n bytes are copied, but length_ grows
    // by the full 48.
    const int64_t space = roundUp4(n);
    if (static_cast<int64_t>(length_) + space > kMaxQueue) return false;
    if (static_cast<int64_t>(start_) + length_ + space > capacity_) {
        // The new buffer is sized length + max(length, space), e.g. length 30000 with space 48
        // gives 60000. Since length + space <= kMaxQueue was checked above, the packet fits at
        // offset 0 even after the cap.
        const int64_t grown = static_cast<int64_t>(length_) + (length_ > space ? length_ : space);
        replaceBuffer(grown < kMaxQueue ? grown : kMaxQueue, start_, length_, 0);
    }
    if (n > 0) memcpy(buffer_ + start_ + length_, bytes, n);
    length_ += static_cast<int32_t>(space);
    return true;
}

void STPByteQueue::removeRuns(const std::vector<std::pair<int32_t, int32_t>>& runs)
{
    if (runs.empty()) return;
    uint8_t* base = buffer_ + start_;
    // Compacts in place. For length 100 and runs (10,5),(30,10): bytes 15..30 move to 10 (write
    // becomes 25), then bytes 40..100 move to 25 (write becomes 85). memmove is used because
    // source and target overlap.
    int32_t write = runs.front().first;
    for (size_t i = 0; i < runs.size(); ++i) {
        const int32_t read = runs[i].first + runs[i].second;
        const int32_t next = i + 1 < runs.size() ? runs[i + 1].first : length_;
        if (next > read) memmove(base + write, base + read, static_cast<size_t>(next - read));
        write += next - read;
    }
    length_ = write;
    // consume(0) resets an emptied queue to offset 0 and shrinks an oversized buffer.
    if (length_ == 0) consume(0);
}

void STPByteQueue::consume(int32_t n)
{
    if (n < 0) return;
    // Asking for more than is pending consumes everything.
    if (n > length_) n = length_;
    start_ += n;
    length_ -= n;
    if (length_ == 0) {
        start_ = 0;
        if (capacity_ > kSTPQueueShrinkSize) replaceBuffer(kSTPQueueShrinkSize, 0, 0, 0);
    }
}

void STPByteQueue::reserveForRead()
{
    // Nothing is done while strictly more than kSTPReadReserve bytes are free past the pending
    // ones.
    if (static_cast<int64_t>(start_) + length_ + kSTPReadReserve < capacity_) return;
    int64_t grown = 2 * static_cast<int64_t>(length_) + initialSize_;
    // The floor length + kSTPReadReserve + 1 makes the early-return test above hold after the
    // regrow, since the unread bytes are moved to offset 0.
    if (grown < static_cast<int64_t>(length_) + kSTPReadReserve + 1)
        grown = static_cast<int64_t>(length_) + kSTPReadReserve + 1;
    if (grown > kMaxQueue) grown = kMaxQueue;
    replaceBuffer(grown, start_, length_, 0);
}

uint8_t* STPByteQueue::freeSpace(int32_t* n)
{
    const int64_t end = static_cast<int64_t>(start_) + length_;
    // Free room runs from the end of the pending bytes to capacity; 0 when full.
    if (n) *n = end < capacity_ ? static_cast<int32_t>(capacity_ - end) : 0;
    return buffer_ + end;
}

void STPByteQueue::received(int32_t n)
{
    int32_t room = 0;
    (void)freeSpace(&room);
    if (n <= 0) return;
    // Clamping to the free room keeps start + length within capacity.
    if (n > room) n = room;
    // Owed padding comes first; with padding owed the length is 0, so the
    // bytes that pay it sit at start.
    const int32_t eat = n < skip_ ? n : skip_;
    skip_ -= eat;
    start_ += eat;
    length_ += n - eat;
}

bool STPByteQueue::appendInput(const uint8_t* bytes, int32_t n)
{
    if (n <= 0) return true;
    // initialSize_ counts as headroom here, as in the growth size used below.
    if (static_cast<int64_t>(length_) + n + initialSize_ > kMaxQueue) return false;
    if (static_cast<int64_t>(start_) + length_ + n > capacity_)
        replaceBuffer(2 * static_cast<int64_t>(length_) + n + initialSize_, start_, length_, 0);
    memcpy(buffer_ + start_ + length_, bytes, static_cast<size_t>(n));
    // The copied bytes go through received(), so the first owed-padding bytes among them are
    // dropped rather than queued.
    received(n);
    return true;
}

void STPByteQueue::skipPacket(uint32_t packetLength)
{
    const int64_t step = roundUp4(packetLength);
    if (step <= length_) {
        start_ += static_cast<int32_t>(step);
        length_ -= static_cast<int32_t>(step);
        return;
    }
    // Callers cut only whole packets, so just padding is missing here, at most 3 bytes. For
    // example, with packetLength 45 (step 48) and 46 bytes queued, 2 bytes are owed and the queue
    // is left empty.
    skip_ = static_cast<int32_t>(step - length_);
    start_ += length_;
    length_ = 0;
}

void STPByteQueue::exposeFields(int32_t** start, int32_t** length, int32_t** capacity, uint8_t*** buffer)
{
    // Hands out the addresses of the live fields, so a peer also sees the new buffer pointer after
    // replaceBuffer. Null out-parameters are skipped.
    if (start) *start = &start_;
    if (length) *length = &length_;
    if (capacity) *capacity = &capacity_;
    if (buffer) *buffer = &buffer_;
}

// ---------------------------------------------------------------------------
// Packets

STPCut stpCutPacket(const STPByteQueue& in, STPPacketView* out)
{
    // The header length and body length are the first two words, 8 bytes in all.
    if (in.length() < 8) return STPCut::Incomplete;
    const uint8_t* p = in.data();
    const uint32_t h = loadU32(p);
    const uint32_t b = loadU32(p + 4);
    if (h < kSTPMinHeaderLength || h > kSTPMaxHeaderLength || (h & 3) != 0) return STPCut::Invalid;
    // A body length of 2^31 or more reads as negative and is rejected. The sum is taken in int64_t
    // so that it cannot wrap.
    if (static_cast<int32_t>(b) < 0 || static_cast<int64_t>(h) + b > kSTPMaxPacketLength)
        return STPCut::Invalid;
    // Only header and body must have arrived; trailing padding may still be missing and is handled
    // by stpSkipPacket.
    if (static_cast<int64_t>(h) + b > in.length()) return STPCut::Incomplete;
    // The view points into the queue's buffer, so it is only valid until the queue next
    // reallocates, for example through reserveForRead or appendInput.
    if (out) *out = STPPacketView{p, h, b};
    return STPCut::Complete;
}

void stpSkipPacket(STPByteQueue& in, const STPPacketView& packet)
{
    // After a Complete cut the sum is at most kSTPMaxPacketLength, so the uint32_t addition cannot
    // wrap.
    in.skipPacket(packet.headerLength + packet.bodyLength);
}
