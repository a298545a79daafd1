// The bridge's cache of decoded instructions: a fixed pool of InstData
// records, one address map per address space, and a cursor whose entries
// remember the instruction that followed them last time, so that straight
// code and loops are answered without a search. A full pool is flushed at
// once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_cpu_interface.h"

struct TS_Packet;

constexpr uint32_t INST_DATA_CACHE_ENTRIES = 100000;

struct InstDataEntry {
    uint64_t address = 0;
    InstData data;
    InstDataEntry* next = nullptr;  // the instruction looked up after this one
    uint32_t check = 0;             // opcode XOR size byte when decoded
};

// A position in the cache held by another user; reset to the sentinel
// whenever the cache is cleared or switches address space.
struct InstDataCursor {
    InstDataEntry* entry = nullptr;
    const void* bridge = nullptr;
};

class InstDataCache {
public:
    // Decodes one instruction into *out; may set the miss flag through
    // setOpcodeMiss when its code could not be read.
    using DecodeFn = void (*)(void* context, const TS_Packet* packet, InstData* out);

    InstDataCache(DecodeFn decode, void* context);
    InstDataCache(const InstDataCache&) = delete;
    InstDataCache& operator=(const InstDataCache&) = delete;

    // The entry of the instruction at the packet's address (the sentinel's
    // zero record when it cannot be decoded).
    const InstDataEntry* lookup(const TS_Packet* packet);
    // Empties pool and maps; every cursor goes to the sentinel.
    void clear();
    // Switches to the id's map; false (nothing done) when it is already the
    // current one.
    [[nodiscard]] bool selectAddressSpace(uint64_t id);
    uint64_t addressSpace() const { return aid_; }
    // A new cursor owned by the caller; the cache keeps a pointer to it
    // until unregisterCursor.
    InstDataCursor* registerCursor(const void* bridge);
    void unregisterCursor(InstDataCursor* cursor);

    void setOpcodeMiss() { opcode_miss_ = true; }
    uint32_t used() const { return used_; }
    const InstDataEntry* pool() const { return pool_.get(); }
    const InstDataEntry* sentinel() const { return &sentinel_; }
    const InstDataEntry* cursor() const { return cursor_; }

private:
    using AddressMap = std::map<uint64_t, InstDataEntry*>;
    const InstDataEntry* findInstData(const TS_Packet* packet);
    void resetCursors();

    DecodeFn decode_;
    void* context_;
    uint64_t aid_ = 0;
    std::unique_ptr<InstDataEntry[]> pool_;
    InstDataEntry* cursor_;
    AddressMap* current_ = nullptr;
    std::map<uint64_t, std::unique_ptr<AddressMap>> maps_;
    uint32_t used_ = 0;
    InstDataEntry sentinel_;
    std::vector<InstDataCursor*> cursors_;
    bool opcode_miss_ = false;
};
