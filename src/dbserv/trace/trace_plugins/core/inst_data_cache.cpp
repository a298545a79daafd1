/*
 * Caches decoded instruction data by instruction address, with one address map per address space
 * and entries taken from a fixed pool that is wiped completely once full. lookup first tries the
 * entry under the cursor and its recorded successor, so a repeated straight-line sequence is found
 * without a map search. Otherwise findInstData searches the current map, or decodes into the next
 * pool entry through the decode call-back and links it as the cursor's successor. Registered
 * cursors are sent to the sentinel whenever entries may vanish or the address space changes.
 */
#include "dbserv/trace/trace_plugins/core/inst_data_cache.h"

#include <algorithm>

#include "dbserv/trace/ts_types.h"

namespace {
uint32_t checkOf(const TS_Packet* p)
{
    // A cached entry is reused only when this value matches, so a changed instruction at the same
    // address is decoded again.
    return p->u.instr.opcode ^ p->u.instr.is16bit;
}
}  // namespace

InstDataCache::InstDataCache(DecodeFn decode, void* context)
    : decode_(decode),
      context_(context),
      pool_(new InstDataEntry[INST_DATA_CACHE_ENTRIES]),
      cursor_(&sentinel_)
{
    // The sentinel's all-ones address matches only a packet with that address.
    sentinel_.address = ~0ULL;
    clear();
}

void InstDataCache::resetCursors()
{
    cursor_ = &sentinel_;
    sentinel_.next = nullptr;
    for (InstDataCursor* c : cursors_) c->entry = &sentinel_;
}

void InstDataCache::clear()
{
    resetCursors();
    maps_.clear();
    used_ = 0;
    auto fresh = std::make_unique<AddressMap>();
    current_ = fresh.get();
    maps_[aid_] = std::move(fresh);
    std::fill(pool_.get(), pool_.get() + INST_DATA_CACHE_ENTRIES, InstDataEntry{});
}

bool InstDataCache::selectAddressSpace(uint64_t id)
{
    // The current space keeps its cursors and map.
    if (id == aid_) return false;
    cursor_ = &sentinel_;
    sentinel_.next = nullptr;
    aid_ = id;
    for (InstDataCursor* c : cursors_) c->entry = &sentinel_;
    auto& slot = maps_[id];
    if (!slot) slot = std::make_unique<AddressMap>();
    current_ = slot.get();
    return true;
}

InstDataCursor* InstDataCache::registerCursor(const void* bridge)
{
    auto* c = new InstDataCursor;
    c->entry = &sentinel_;
    c->bridge = bridge;
    cursors_.push_back(c);
    return c;
}

void InstDataCache::unregisterCursor(InstDataCursor* cursor)
{
    cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), cursor), cursors_.end());
}

const InstDataEntry* InstDataCache::lookup(const TS_Packet* packet)
{
    if (cursor_->address == packet->address) return cursor_;
    if (cursor_->next && cursor_->next->address == packet->address) {
        cursor_ = cursor_->next;
        return cursor_;
    }
    return findInstData(packet);
}

const InstDataEntry* InstDataCache::findInstData(const TS_Packet* packet)
{
    const auto it = current_->find(packet->address);
    if (it != current_->end() && it->second->check == checkOf(packet)) {
        cursor_->next = it->second;
        cursor_ = it->second;
        return cursor_;
    }
    // A full pool clears every entry and every address space's map.
    if (used_ >= INST_DATA_CACHE_ENTRIES) clear();
    InstDataEntry* e = &pool_[used_];
    *e = InstDataEntry{};
    opcode_miss_ = false;
    decode_(context_, packet, &e->data);
    // When opcode_miss_ is set during decoding and nothing was decoded, the entry is neither
    // stored nor counted, and the sentinel is returned.
    if (opcode_miss_ && e->data.size == 0) {
        cursor_ = &sentinel_;
        sentinel_.next = nullptr;
        return &sentinel_;
    }
    (*current_)[packet->address] = e;
    cursor_->next = e;
    e->address = packet->address;
    e->check = checkOf(packet);
    cursor_ = e;
    ++used_;
    return e;
}
