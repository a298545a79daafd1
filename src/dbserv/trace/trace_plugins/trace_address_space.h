// An address space of the traced application as the plug-in core reads it:
// its entity id, hardware pid and memory ranges, each range naming the host
// copy of the executable that holds its bytes. The task-aware trace fills
// these records; the opcode caches read code through them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tcserv/tcs_entity.h"

// Flag of a memory range whose bytes are code that can be read from its
// host executable.
constexpr uint32_t TRACE_MEM_RANGE_CODE = 4;

struct TraceMemRange {
    uint64_t address = 0;
    uint64_t size = 0;
    uint32_t flags = 0;
    uint64_t file_offset_64 = 0;
    std::string host_exec_name;

    // Whether address lies in [address, address + size) (no wrap).
    bool contains(uint64_t a) const { return a >= address && a - address < size; }
};

class TraceAddressSpaceInfo {
public:
    virtual ~TraceAddressSpaceInfo() = default;

    // The first range that contains the address, or null.
    virtual const TraceMemRange* findMemRange(uint64_t address) const;
    // The first range that contains the address and has all the flag bits.
    virtual const TraceMemRange* findMemRangeWithFlags(uint64_t address, uint32_t flags) const;

    TCS_ID id;
    uint32_t hw_pid = 0;
    uint8_t is_virtual = 0;
    std::vector<TraceMemRange> ranges;
};
