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

#include <cstdint>

// The result of a transport or endpoint operation: a code and a constant
// text (never owned, never formatted).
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
constexpr uint32_t kSTPMinHeaderLength = 32;
constexpr uint32_t kSTPMaxHeaderLength = 128;

// The text for a socket error code of send or recv, or null for a code
// without one.
const char* stpSocketErrorText(int32_t code);

// The next value of a per-transport sequence counter: incremented, 0
// skipped.
uint32_t stpNextSequence(uint32_t* counter);

// A byte queue: the bytes from start to start + length of buffer are
// pending (unsent output, or unread input).
class STPByteQueue {
public:
    int32_t start = 0;
    int32_t length = 0;
    int32_t initialSize = 0;
    int32_t capacity = 0;
    uint8_t* buffer = nullptr;

    explicit STPByteQueue(int32_t size);
    ~STPByteQueue();
    STPByteQueue(const STPByteQueue&) = delete;
    STPByteQueue& operator=(const STPByteQueue&) = delete;

    // Empties the queue and re-creates the buffer at its initial size.
    void reset();

    // ---- Output ----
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
    // n bytes arrived at freeSpace().
    void received(int32_t n);

private:
    void replaceBuffer(int64_t newCapacity, int32_t keepFrom, int32_t keepBytes, int32_t newStart);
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
// 4, bodyLength negative, or a packet that would pass 2 GB).
STPCut stpCutPacket(const STPByteQueue& in, STPPacketView* out);
// Moves the input past the packet and its padding. Padding that has not
// arrived yet leaves the length negative; the next bytes received fill it.
void stpSkipPacket(STPByteQueue& in, const STPPacketView& packet);
