// PacketNumber: the position of a packet in the whole decoded trace, an
// unsigned 64-bit count with one reserved value (all bits set) for "no
// packet". Its arithmetic refuses to wrap: every overflow and underflow is a
// fatal assertion.
#pragma once

#include <cstdint>

class PacketNumber {
public:
    static constexpr uint64_t kInvalid = ~0ULL;
    static constexpr uint64_t kMaxOrdinary = 0x7FFFFFFFFFFFFFFFULL;

    // The invalid packet number.
    constexpr PacketNumber() = default;
    constexpr explicit PacketNumber(uint64_t v) : value_(v) {}
    static constexpr PacketNumber zero() { return PacketNumber(0); }
    static constexpr PacketNumber invalid() { return PacketNumber(kInvalid); }
    static constexpr PacketNumber maxOrdinary() { return PacketNumber(kMaxOrdinary); }

    constexpr uint64_t value() const { return value_; }
    constexpr bool isValid() const { return value_ != kInvalid; }

    // The value as a u32; above 0xFFFFFFFF: "PacketNumber: Overflow!".
    uint32_t toU32() const;
    // a - b as a u32; a < b: "PacketNumber (diff): Underflow!".
    static uint32_t diff32(PacketNumber a, PacketNumber b);
    // a + n; a wrapping sum: "PacketNumber (+): Overflow!".
    static PacketNumber plusU32(PacketNumber a, uint32_t n);
    // a - n, 0 allowed; n > a: "PacketNumber (-): Underflow!".
    static PacketNumber minusU32(PacketNumber a, uint32_t n);
    // a + d; a wrapping sum: "PacketNumber (+): Overflow!"; for a negative d
    // the result must be at least 1, else "PacketNumber (+): Underflow!".
    static PacketNumber plusI64(PacketNumber a, int64_t d);
    // (high << 32) | low.
    static constexpr PacketNumber fromParts(uint64_t high, uint32_t low)
    {
        return PacketNumber((high << 32) | low);
    }

    friend constexpr bool operator==(PacketNumber a, PacketNumber b) { return a.value_ == b.value_; }
    friend constexpr bool operator!=(PacketNumber a, PacketNumber b) { return a.value_ != b.value_; }
    friend constexpr bool operator<(PacketNumber a, PacketNumber b) { return a.value_ < b.value_; }

private:
    uint64_t value_ = kInvalid;
};

static_assert(sizeof(PacketNumber) == 8, "PacketNumber is one u64");

// A 64-bit value paired with a packet number; both all ones by default.
struct PacketNumberPair {
    uint64_t value = ~0ULL;
    PacketNumber pnum;
};

static_assert(sizeof(PacketNumberPair) == 16, "PacketNumberPair is two u64");
