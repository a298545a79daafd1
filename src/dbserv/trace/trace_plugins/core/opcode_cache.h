// Caches of the target's program code, read from the host copies of the
// target's executables named by the memory ranges of the application
// information. Code is kept in blocks of at most 1024 bytes, one block map
// per address space (two address spaces can hold different code at one
// address), one recency list across all maps, and a limit of 4,194,304
// bytes enforced when a block is loaded.
//
// TraceOpcodeCache serves the plug-in core; TraceBytestreamOpcodeCache is
// the bytestream reader's separate cache of the same design, which also
// keeps the host file it read last open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>

#include "tcserv/tcs_entity.h"

class TraceAppInfo;
class TraceAddressSpaceInfo;
struct TraceMemRange;

constexpr uint32_t OPCODE_BLOCK_SIZE = 1024;
constexpr uint32_t OPCODE_CACHE_LIMIT = 4194304;

class OpcodeCacheBase {
public:
    struct Block;
    using BlockMap = std::map<uint64_t, Block*>;
    struct Block {
        uint64_t start = 0;
        uint64_t length = 0;  // 1 to 1024
        uint8_t data[OPCODE_BLOCK_SIZE] = {};
        Block* older = nullptr;
        Block* newer = nullptr;
        BlockMap* owner = nullptr;
    };

    virtual ~OpcodeCacheBase();
    OpcodeCacheBase(const OpcodeCacheBase&) = delete;
    OpcodeCacheBase& operator=(const OpcodeCacheBase&) = delete;

    // Empties the cache, remembers the application information (not owned),
    // takes its supervisor address space as the current one and sets the
    // byte order of 16- and 32-bit reads (swap: big-endian code).
    void reset(const TraceAppInfo* app_info, bool swap);
    // Makes the address space current; false (and nothing changes, after a
    // warning) when the application information does not hold it.
    [[nodiscard]] bool setAddressSpace(const TCS_ID& id);
    // The bytes at address: in, the count wanted (at most 1024 are served);
    // out, the count available at the result. Null when no code is known
    // there. A read that spans blocks is gathered into a buffer of 1024
    // bytes, valid until the next such read; any result stays valid until
    // the cache next loads, pokes or clears.
    const uint8_t* lookup(uint64_t address, uint32_t* length);
    // A 16-bit parcel or a 32-bit word in host order; 0 and *miss set when
    // fewer bytes are known.
    uint16_t read16(uint64_t address, bool* miss);
    uint32_t read32(uint64_t address, bool* miss);
    // Puts known code into the cache (at most 1024 bytes); bytes that differ
    // from cached ones are refused with a warning.
    void poke(uint64_t address, const uint8_t* bytes, uint32_t count);
    void poke32(uint64_t address, uint32_t value);
    // Frees every block and map; the current address space stays.
    void clear();

    uint32_t total() const { return total_; }
    uint32_t blockCount() const;
    const Block* newest() const { return newest_; }
    const Block* oldest() const { return oldest_; }
    bool swapping() const { return swap_; }

protected:
    struct Texts {
        const char* unknown_address_space;
        const char* poke_mismatch;
    };
    OpcodeCacheBase(const Texts& texts, bool keep_file_open);

private:
    bool covers(const Block* b, uint64_t address) const;
    Block* findOrLoad(uint64_t address);
    Block* load(uint64_t address);
    FILE* openHostFile(const TraceMemRange* range);
    void closeFile();
    void linkNewest(Block* b);
    void unlink(Block* b);
    void evict();

    Texts texts_;
    bool keep_file_open_ = false;
    // Reads that span blocks are gathered here.
    uint8_t gather_[OPCODE_BLOCK_SIZE] = {};

    BlockMap* current_ = nullptr;
    BlockMap default_map_;
    bool swap_ = false;
    const TraceAppInfo* app_info_ = nullptr;
    const TraceAddressSpaceInfo* record_ = nullptr;
    std::map<TCS_ID, BlockMap*> maps_;
    TCS_ID current_id_;
    uint32_t total_ = 0;
    Block* oldest_ = nullptr;
    Block* newest_ = nullptr;
    FILE* file_ = nullptr;
    const TraceMemRange* file_range_ = nullptr;
};

class TraceOpcodeCache : public OpcodeCacheBase {
public:
    TraceOpcodeCache();
};

class TraceBytestreamOpcodeCache : public OpcodeCacheBase {
public:
    TraceBytestreamOpcodeCache();
};
