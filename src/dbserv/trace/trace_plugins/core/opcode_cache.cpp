/*
 * Implements both opcode caches: lookup finds a block through the newest block or the current
 * address space's map, and load reads a missing block from the host executable named by a code
 * range of the current address-space record. Every block of every map sits on one doubly linked
 * recency list, and evict trims it from the oldest end once the byte total passes the limit. Reads
 * that span blocks are copied into the gather buffer. Until reset or setAddressSpace gives a
 * record, load finds no range and every lookup returns null.
 */
#include "dbserv/trace/trace_plugins/core/opcode_cache.h"

#include <cstring>

#include "dbserv/trace/trace_plugins/core/trace_task_interface.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/genout.h"

OpcodeCacheBase::OpcodeCacheBase(const Texts& texts, bool keep_file_open)
    : texts_(texts), keep_file_open_(keep_file_open)
{
    // Starts on the default map, so findOrLoad and load have a map to use before any reset; clear
    // and setAddressSpace also leave current_ pointing at a map.
    current_ = &default_map_;
}

OpcodeCacheBase::~OpcodeCacheBase()
{
    // Frees every block and map and closes any host file kept open.
    clear();
}

// keep_file_open is false here, so each load opens and closes its host file.
TraceOpcodeCache::TraceOpcodeCache()
    : OpcodeCacheBase({"TraceOpcodeCache: Encountered unknown AddressSpace 0x%I64x.",
                       "TraceOpcodeCache::poke: attempting to poke data into the opcode cache\n"
                       "which does not match existing data.\n"},
                      false)
{
}

// keep_file_open is true here, so the file of the range read last stays open for the next load
// from that same range.
TraceBytestreamOpcodeCache::TraceBytestreamOpcodeCache()
    : OpcodeCacheBase({"TraceBytestreamOpcodeCache: Encountered unknown AddressSpace 0x%I64x.",
                       "TraceBytestreamOpcodeCache::poke: attempting to poke data into the opcode cache\n"
                       "which does not match existing data.\n"},
                      true)
{
}

void OpcodeCacheBase::reset(const TraceAppInfo* app_info, bool swap)
{
    // The blocks read for the previous application go before the new record is taken, so no block
    // read under the old ranges remains.
    clear();
    app_info_ = app_info;
    record_ = app_info ? app_info->findSupervisor() : nullptr;
    swap_ = swap;
}

bool OpcodeCacheBase::setAddressSpace(const TCS_ID& id)
{
    // The kernel address space goes back to the default map and the supervisor record, as reset
    // set them; current_id_ keeps its earlier value.
    if (id == TCS_ID_KernelAddressSpace) {
        current_ = &default_map_;
        record_ = app_info_ ? app_info_->findSupervisor() : nullptr;
        return true;
    }
    const TraceAddressSpaceInfo* as = app_info_ ? app_info_->findAddressSpaceById(id.getId()) : nullptr;
    // An unknown id leaves current_, record_ and current_id_ as they were.
    if (!as) {
        gen_warning(texts_.unknown_address_space, id.getId());
        return false;
    }
    record_ = as;
    current_id_ = id;
    auto it = maps_.find(id);
    // The first visit to an address space creates its map; clear frees it.
    if (it == maps_.end()) it = maps_.emplace(id, new BlockMap).first;
    current_ = it->second;
    return true;
}

bool OpcodeCacheBase::covers(const Block* b, uint64_t address) const
{
    // Written as address - start < length so that start + length is never computed; a null block
    // covers nothing. Example: start 0x1000 and length 0x400 cover 0x1000 to 0x13FF.
    return b && address >= b->start && address - b->start < b->length;
}

uint32_t OpcodeCacheBase::blockCount() const
{
    uint32_t n = 0;
    for (const Block* b = newest_; b; b = b->older) ++n;
    return n;
}

// Pushes b onto the newest end; b must not already be on the list. On an empty list b is also the
// oldest, and the byte total must then be zero.
void OpcodeCacheBase::linkNewest(Block* b)
{
    b->older = newest_;
    b->newer = nullptr;
    if (newest_)
        newest_->newer = b;
    else {
        oldest_ = b;
        GEN_ASSERT(total_ == 0, "No entries but size is non-zero!");
    }
    newest_ = b;
}

// Removes b from any position, moving newest_ or oldest_ when b was at an end, and clears its
// links so it can be linked again.
void OpcodeCacheBase::unlink(Block* b)
{
    if (b->newer)
        b->newer->older = b->older;
    else
        newest_ = b->older;
    if (b->older)
        b->older->newer = b->newer;
    else
        oldest_ = b->newer;
    b->older = b->newer = nullptr;
}

void OpcodeCacheBase::evict()
{
    // Removes the oldest blocks until the total is at most 4,194,304 bytes; the block just loaded
    // is the newest and so the last the loop could reach.
    while (total_ > OPCODE_CACHE_LIMIT && oldest_) {
        Block* b = oldest_;
        total_ -= static_cast<uint32_t>(b->length);
        // A later block with the same start may have taken the map entry;
        // only the entry that names this block goes.
        auto it = b->owner->find(b->start);
        if (it != b->owner->end() && it->second == b) b->owner->erase(it);
        unlink(b);
        delete b;
    }
}

FILE* OpcodeCacheBase::openHostFile(const TraceMemRange* range)
{
    const char* name = range->host_exec_name ? range->host_exec_name : "";
    FILE* f = gen_fopen(name, "rb");
    if (!f) {
        // Host names may come from another system: try the base name (split
        // at '/' and '\').
        const char* base = gen_basename_ptr(name);
        // The retry happens only when the base name differs from the full name.
        if (base && base != name) f = gen_fopen(base, "rb");
    }
    return f;
}

void OpcodeCacheBase::closeFile()
{
    if (file_) fclose(file_);
    file_ = nullptr;
    file_range_ = nullptr;
}

OpcodeCacheBase::Block* OpcodeCacheBase::load(uint64_t address)
{
    const TraceMemRange* range =
        record_ ? record_->findMemRangeWithFlags(address, TRACE_MEM_RANGE_CODE) : nullptr;
    if (!range) return nullptr;

    FILE* f = nullptr;
    // The kept file is reused only for the same range; a load from any other range closes it
    // first.
    if (keep_file_open_ && file_ && file_range_ == range) {
        f = file_;
    } else {
        if (keep_file_open_) closeFile();
        f = openHostFile(range);
        if (!f) return nullptr;
        if (keep_file_open_) {
            file_ = f;
            file_range_ = range;
        }
    }

    auto* b = new Block;  // zero-filled: a short read leaves zeros, never stale bytes
    // Aligns down to 1024 bytes but never before the range start. Example: with a range at
    // 0x10100, address 0x10500 gives start 0x10400, while address 0x10180 gives 0x10100 rather
    // than 0x10000.
    b->start = address & ~static_cast<uint64_t>(OPCODE_BLOCK_SIZE - 1);
    if (b->start < range->addr) b->start = range->addr;
    // The block ends at the range end or at the next 1024-byte boundary,
    // whichever comes first.
    const uint64_t to_end = range->size - (b->start - range->addr);
    // Example: range 0x10100 with size 0x200 and start 0x10100: to_end is 0x200 and to_boundary is
    // 0x400 - 0x100 = 0x300, so the length is 0x200.
    const uint64_t to_boundary = OPCODE_BLOCK_SIZE - (b->start & (OPCODE_BLOCK_SIZE - 1));
    b->length = to_end < to_boundary ? to_end : to_boundary;
    const uint64_t delta = b->start - range->addr;
    // Seeks only when file offset plus delta fits in a signed 64-bit value. A failed seek or a
    // short read leaves the block's zeros, and the block is still cached and counted.
    if (range->file_offset_64 <= static_cast<uint64_t>(INT64_MAX) - delta &&
        gen_fseek64(f, static_cast<int64_t>(range->file_offset_64 + delta), SEEK_SET) == 0) {
        const size_t got = fread(b->data, 1, static_cast<size_t>(b->length), f);
        (void)got;
    }
    if (!keep_file_open_) fclose(f);

    // The owner map is recorded so that evict can remove the entry from whichever map holds it,
    // even after the current space has changed.
    b->owner = current_;
    linkNewest(b);
    total_ += static_cast<uint32_t>(b->length);
    evict();
    (*current_)[b->start] = b;
    return b;
}

OpcodeCacheBase::Block* OpcodeCacheBase::findOrLoad(uint64_t address)
{
    // Fast path: when the newest block belongs to the current map and covers the address, no map
    // search is needed.
    if (newest_ && newest_->owner == current_ && covers(newest_, address)) return newest_;
    // upper_bound followed by one step back gives the block with the greatest start not above the
    // address. Blocks starting earlier are not tried, and a miss there loads.
    auto it = current_->upper_bound(address);
    if (it != current_->begin()) {
        --it;
        Block* b = it->second;
        if (covers(b, address)) {
            // A hit moves the block to the newest end, so eviction takes it last.
            if (b != newest_) {
                unlink(b);
                linkNewest(b);
            }
            return b;
        }
    }
    return load(address);
}

const uint8_t* OpcodeCacheBase::lookup(uint64_t address, uint32_t* length)
{
    // A null length asks for zero bytes, so the first block's pointer is returned without
    // gathering.
    uint32_t want = length ? *length : 0;
    // The gather buffer bounds what one read can ask for.
    if (want > OPCODE_BLOCK_SIZE) want = OPCODE_BLOCK_SIZE;
    Block* b = findOrLoad(address);
    if (!b) return nullptr;
    const uint64_t avail64 = b->start + b->length - address;
    const uint32_t avail = static_cast<uint32_t>(avail64);
    const uint8_t* first = b->data + (address - b->start);
    // When one block holds enough bytes, the pointer goes straight into its data, and *length
    // reports every byte up to the block end, which may be more than was asked.
    if (avail >= want) {
        if (length) *length = avail;
        return first;
    }
    // Example: 4 bytes wanted at 0x13FE in a block ending at 0x1400: 2 bytes are copied here,
    // findOrLoad(0x1400) supplies the other 2, and *length becomes 4.
    memcpy(gather_, first, avail);
    uint32_t got = avail;
    while (got < want) {
        Block* next = findOrLoad(address + got);
        if (!next) {
            // The first piece alone (its copy: a load may have moved blocks).
            if (length) *length = avail;
            return gather_;
        }
        const uint64_t a = address + got;
        uint64_t n = next->start + next->length - a;
        // Each later piece is clipped to what is still wanted, so got never exceeds want.
        if (n > want - got) n = want - got;
        memcpy(gather_ + got, next->data + (a - next->start), static_cast<size_t>(n));
        got += static_cast<uint32_t>(n);
    }
    if (length) *length = got;
    return gather_;
}

uint16_t OpcodeCacheBase::read16(uint64_t address, bool* miss)
{
    uint32_t n = 2;
    const uint8_t* p = lookup(address, &n);
    if (!p || n < 2) {
        if (miss) *miss = true;
        return 0;
    }
    if (miss) *miss = false;
    // With swap_ the first byte is the high one. Example: bytes 12 34 give 0x1234 when swapped and
    // 0x3412 otherwise.
    return static_cast<uint16_t>(swap_ ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
}

uint32_t OpcodeCacheBase::read32(uint64_t address, bool* miss)
{
    uint32_t n = 4;
    const uint8_t* p = lookup(address, &n);
    if (!p || n < 4) {
        if (miss) *miss = true;
        return 0;
    }
    if (miss) *miss = false;
    uint32_t v = 0;
    (void)gen_bytes_to_u32(p, &v, swap_ ? 1 : 0);
    return v;
}

void OpcodeCacheBase::poke(uint64_t address, const uint8_t* bytes, uint32_t count)
{
    // Empty input is ignored, and more than 1024 bytes are cut to 1024.
    if (!bytes || count == 0) return;
    if (count > OPCODE_BLOCK_SIZE) count = OPCODE_BLOCK_SIZE;
    uint32_t n = count;
    // Code already known at the address is kept: the poke only compares and warns, also when fewer
    // cached bytes are available than were poked.
    const uint8_t* p = lookup(address, &n);
    if (p) {
        if (n < count || memcmp(p, bytes, count) != 0) gen_warning("%s", texts_.poke_mismatch);
        return;
    }
    // Otherwise the bytes form a block of exactly count bytes at the given address, not aligned to
    // 1024. The rest of its data stays zero, and the block is counted in the total like a loaded
    // one.
    auto* b = new Block;
    b->start = address;
    b->length = count;
    memcpy(b->data, bytes, count);
    b->owner = current_;
    linkNewest(b);
    total_ += count;
    (*current_)[address] = b;
}

void OpcodeCacheBase::poke32(uint64_t address, uint32_t value)
{
    uint8_t bytes[4];
    (void)gen_u32_to_bytes(value, bytes, swap_ ? 1 : 0);
    poke(address, bytes, 4);
}

void OpcodeCacheBase::clear()
{
    // The maps made by setAddressSpace are deleted here. The blocks are freed below through the
    // recency list, which holds the blocks of every map.
    for (auto& [id, map] : maps_) delete map;
    maps_.clear();
    default_map_.clear();
    current_ = &default_map_;
    while (newest_) {
        Block* b = newest_;
        newest_ = b->older;
        delete b;
    }
    oldest_ = nullptr;
    total_ = 0;
    // A host file kept open is closed too, so the next load reopens it.
    closeFile();
}
