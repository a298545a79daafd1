// What the trace core asks of a trace CPU plug-in about instructions: the
// 16-byte InstData record a library fills for one instruction, and the
// abstract TraceCpuInterface through which the bytestream encoder and reader
// reach it. This program loads no trace CPU plug-in library (the STM decoder
// works without one), so these readers are always given a null interface
// here; tests give them small fakes over synthetic code.
#pragma once

#include <cstddef>
#include <cstdint>

struct TS_Packet;

// Flag bits of InstData::flags.
enum : uint16_t {
    INST_TARGET_16BIT = 1u << 0,   // the static target runs in 16-bit mode
    INST_DATA_ACCESS = 1u << 1,    // the instruction makes data accesses
    INST_BRANCH = 1u << 5,         // a branch
    INST_STATIC_TARGET = 1u << 6,  // `target` holds the branch target
    INST_WRITES_RETURN = 1u << 7,  // writes the return (link) address
    INST_RETURNS = 1u << 8,        // returns through the return address
    INST_CONDITIONAL = 1u << 9,    // executes only when its condition passes
    INST_EXCEPTION_RETURN = 1u << 10,
    INST_EXCEPTION_ENTRY = 1u << 11,
};

struct InstData {
    uint64_t target = 0;   // @0: static branch target (INST_STATIC_TARGET)
    uint16_t flags = 0;    // @8
    uint8_t library0 = 0;  // @10: the library's own
    uint8_t size = 0;      // @11: instruction size in bytes
    uint8_t library1[4] = {};

    bool branch() const { return (flags & INST_BRANCH) != 0; }
    bool hasStaticTarget() const { return (flags & INST_STATIC_TARGET) != 0; }
    bool writesReturn() const { return (flags & INST_WRITES_RETURN) != 0; }
    bool returns() const { return (flags & INST_RETURNS) != 0; }
    bool conditional() const { return (flags & INST_CONDITIONAL) != 0; }
};

static_assert(sizeof(InstData) == 16, "InstData is 16 bytes");
static_assert(offsetof(InstData, flags) == 8 && offsetof(InstData, size) == 11);

class TraceCpuInterface {
public:
    virtual ~TraceCpuInterface() = default;
    // The record of the instruction packet's instruction (its address and
    // opcode); never null.
    virtual const InstData* getInstData(const TS_Packet* packet) = 0;
    virtual void setCurrentAddressSpace(uint64_t aid) = 0;
    virtual uint64_t getCurrentAddressSpace() = 0;
};
