// Status texts, sequence numbers, byte queues and the cutting of the input
// stream into packets.
#include "shared/stp_transport/stp_transport.h"

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_number.h"

namespace {

constexpr int64_t kMaxQueue = 0x7FFFFFF0;

int64_t roundUp4(int64_t n)
{
    return (n + 3) & ~int64_t{3};
}

// A little-endian word.
uint32_t loadU32(const uint8_t* p)
{
    uint32_t v = 0;
    (void)gen_bytes_to_u32(p, &v, 0);
    return v;
}

}  // namespace

const char* stpSocketErrorText(int32_t code)
{
    switch (code) {
        case 10004:
            return "Call cancelled";
        case 10013:
            return "Cannot broadcast";
        case 10014:
            return "Page fault";
        case 10022:
            return "Socket is not bound";
        case 10036:
            return "Call in progress";
        case 10038:
            return "Not a valid socket";
        case 10040:
            return "Too big for message-type socket";
        case 10045:
            return "Operation not supported";
        case 10050:
            return "Network subsystem has failed";
        case 10052:
            return "Keep-alive failed";
        case 10053:
            return "Virtual circuit terminated";
        case 10054:
            return "Virtual circuit reset";
        case 10055:
            return "No buffer space is available";
        case 10057:
            return "Not connected";
        case 10058:
            return "The socket has been shut down";
        case 10060:
            return "Low-level timeout failure";
        case 10065:
            return "Host unreachable";
        case 10093:
            return "WSA not initialized";
        default:
            return nullptr;
    }
}

uint32_t stpNextSequence(uint32_t* counter)
{
    ++*counter;
    if (*counter == 0) *counter = 1;
    return *counter;
}

// ---------------------------------------------------------------------------
// Byte queues

STPByteQueue::STPByteQueue(int32_t size)
    : initialSize(size > 0 ? size : kSTPQueueSize),
      capacity(initialSize),
      buffer(static_cast<uint8_t*>(gen_alloc_hook(1, static_cast<uint64_t>(initialSize))))
{
}

STPByteQueue::~STPByteQueue()
{
    gen_free_hook(buffer);
}

void STPByteQueue::reset()
{
    gen_free_hook(buffer);
    buffer = static_cast<uint8_t*>(gen_alloc_hook(1, static_cast<uint64_t>(initialSize)));
    capacity = initialSize;
    start = 0;
    length = 0;
}

void STPByteQueue::replaceBuffer(int64_t newCapacity, int32_t keepFrom, int32_t keepBytes, int32_t newStart)
{
    auto* fresh = static_cast<uint8_t*>(gen_alloc_hook(1, static_cast<uint64_t>(newCapacity)));
    if (keepBytes > 0) memcpy(fresh + newStart, buffer + keepFrom, static_cast<size_t>(keepBytes));
    gen_free_hook(buffer);
    buffer = fresh;
    capacity = static_cast<int32_t>(newCapacity);
    start = newStart;
}

bool STPByteQueue::appendPacket(const uint8_t* bytes, uint32_t n)
{
    const int64_t space = roundUp4(n);
    if (static_cast<int64_t>(length) + space > kMaxQueue) return false;
    if (static_cast<int64_t>(start) + length + space > capacity) {
        const int64_t grown = static_cast<int64_t>(length) + (length > space ? length : space);
        replaceBuffer(grown < kMaxQueue ? grown : kMaxQueue, start, length, 0);
    }
    if (n > 0) memcpy(buffer + start + length, bytes, n);
    length += static_cast<int32_t>(space);
    return true;
}

void STPByteQueue::consume(int32_t n)
{
    if (n < 0) return;
    if (n > length) n = length;
    start += n;
    length -= n;
    if (length == 0) {
        start = 0;
        if (capacity > kSTPQueueShrinkSize) replaceBuffer(kSTPQueueShrinkSize, 0, 0, 0);
    }
}

void STPByteQueue::reserveForRead()
{
    if (static_cast<int64_t>(start) + length + kSTPReadReserve < capacity) return;
    // Padding still owed by the last packet (a negative length) keeps its
    // place in front of the new start, so the bytes that fill it land
    // before the next packet as they would have.
    const int32_t owed = length < 0 ? -length : 0;
    const int32_t unread = length > 0 ? length : 0;
    int64_t grown = 2 * static_cast<int64_t>(unread) + initialSize;
    if (grown < static_cast<int64_t>(unread) + owed + kSTPReadReserve + 1)
        grown = static_cast<int64_t>(unread) + owed + kSTPReadReserve + 1;
    if (grown > kMaxQueue) grown = kMaxQueue;
    replaceBuffer(grown, start, unread, owed);
}

uint8_t* STPByteQueue::freeSpace(int32_t* n)
{
    const int64_t end = static_cast<int64_t>(start) + length;
    if (n) *n = end < capacity ? static_cast<int32_t>(capacity - end) : 0;
    return buffer + end;
}

void STPByteQueue::received(int32_t n)
{
    int32_t room = 0;
    (void)freeSpace(&room);
    if (n > 0) length += n < room ? n : room;
}

// ---------------------------------------------------------------------------
// Packets

STPCut stpCutPacket(const STPByteQueue& in, STPPacketView* out)
{
    if (in.length < 8) return STPCut::Incomplete;
    const uint8_t* p = in.buffer + in.start;
    const uint32_t h = loadU32(p);
    const uint32_t b = loadU32(p + 4);
    if (h < kSTPMinHeaderLength || h > kSTPMaxHeaderLength || (h & 3) != 0) return STPCut::Invalid;
    if (static_cast<int32_t>(b) < 0 || roundUp4(static_cast<int64_t>(h) + b) > kMaxQueue)
        return STPCut::Invalid;
    if (static_cast<int64_t>(h) + b > in.length) return STPCut::Incomplete;
    if (out) *out = STPPacketView{p, h, b};
    return STPCut::Complete;
}

void stpSkipPacket(STPByteQueue& in, const STPPacketView& packet)
{
    const int64_t step = roundUp4(static_cast<int64_t>(packet.headerLength) + packet.bodyLength);
    in.start += static_cast<int32_t>(step);
    in.length -= static_cast<int32_t>(step);
}
