/*
 * Packet-number arithmetic on one unsigned 64-bit value: adding and subtracting 32-bit or signed
 * 64-bit amounts, and narrowing to 32 bits, with each step asserting that it neither wraps nor
 * leaves range.
 */
#include "dbserv/trace/packet_number.h"

#include "shared/gen_alloc.h"

uint32_t PacketNumber::toU32() const
{
    GEN_ASSERT(value_ <= 0xFFFFFFFFULL, "PacketNumber: Overflow!");
    return static_cast<uint32_t>(value_);
}

uint32_t PacketNumber::diff32(PacketNumber a, PacketNumber b)
{
    GEN_ASSERT(a.value_ >= b.value_, "PacketNumber (diff): Underflow!");
    // The difference goes through toU32, so a gap above 0xFFFFFFFF asserts as well.
    return PacketNumber(a.value_ - b.value_).toU32();
}

PacketNumber PacketNumber::plusU32(PacketNumber a, uint32_t n)
{
    const uint64_t sum = a.value_ + n;
    // An unsigned sum that wraps lands below a; for example, 0xFFFFFFFFFFFFFFFF + 2 gives 1.
    GEN_ASSERT(sum >= a.value_, "PacketNumber (+): Overflow!");
    return PacketNumber(sum);
}

PacketNumber PacketNumber::minusU32(PacketNumber a, uint32_t n)
{
    GEN_ASSERT(n <= a.value_, "PacketNumber (-): Underflow!");
    return PacketNumber(a.value_ - n);
}

PacketNumber PacketNumber::plusI64(PacketNumber a, int64_t d)
{
    if (d >= 0) {
        const uint64_t sum = a.value_ + static_cast<uint64_t>(d);
        GEN_ASSERT(sum >= a.value_, "PacketNumber (+): Overflow!");
        return PacketNumber(sum);
    }
    // Negating in unsigned arithmetic avoids signed overflow at INT64_MIN; for example, d = -3
    // gives 3.
    const uint64_t magnitude = 0 - static_cast<uint64_t>(d);
    GEN_ASSERT(magnitude < a.value_, "PacketNumber (+): Underflow!");
    return PacketNumber(a.value_ - magnitude);
}
