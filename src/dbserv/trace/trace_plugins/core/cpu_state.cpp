// The processor state model of the trace CPU plug-in bridge. Memory accesses
// are applied one byte at a time, so that an access crossing a page or a
// group of eight valid bits leaves every page intact.
#include "dbserv/trace/trace_plugins/core/cpu_state.h"

#include <algorithm>
#include <cstring>

#include "dbserv/trace/trace_register_info.h"

// ---- Registers -------------------------------------------------------------------

void CpuStateCheckpoint::recordRegister(const CpuRegisterState& s, uint64_t new_value, uint8_t new_mask)
{
    // A state whose index lies past this checkpoint's list is not recorded.
    if (s.index >= static_cast<uint32_t>(saved_count_)) return;
    Saved& r = saved_[s.index];
    // Only the first change under this checkpoint keeps the before values, so undo returns to the
    // start. Every change overwrites the after values, so redo reaches the last one: 5→7→9 saves
    // before 5 and after 9.
    if (!r.changed) {
        r.changed = 1;
        r.value_before = s.value;
        r.mask_before = s.mask;
    }
    r.value_after = new_value;
    r.mask_after = new_mask;
}

void CpuRegisterState::set(uint64_t v, uint64_t t)
{
    // Recorded before the assignment, so the checkpoint still sees the old value and mask.
    if (active && *active) (*active)->recordRegister(*this, v, 0xff);
    value = v;
    time = t;
    mask = 0xff;
}

void CpuRegisterState::setLow32(uint64_t v, uint64_t t)
{
    // Example: value 0x1122334455667788 with v 0xAABBCCDD gives 0x11223344AABBCCDD. Mask bits 0–3
    // (the low four bytes) become known, and the high bits are kept.
    const uint64_t nv = (value & 0xFFFFFFFF00000000ULL) | (v & 0xFFFFFFFFULL);
    const auto nm = static_cast<uint8_t>(mask | 0x0f);
    if (active && *active) (*active)->recordRegister(*this, nv, nm);
    value = nv;
    mask = nm;
    time = t;
}

void CpuRegisterState::invalidate(uint64_t t)
{
    // A change stamped older than the state's own time is ignored; an equal time goes ahead.
    if (time > t) return;
    if (active && *active) (*active)->recordRegister(*this, 0, 0);
    value = 0;
    mask = 0;
    time = t;
}

void CpuRegisterState::invalidateLow32(uint64_t t)
{
    if (time > t) return;
    const uint64_t nv = value & 0xFFFFFFFF00000000ULL;
    // Only the high four bytes stay marked as known.
    const auto nm = static_cast<uint8_t>(mask & 0xf0);
    if (active && *active) (*active)->recordRegister(*this, nv, nm);
    value = nv;
    mask = nm;
    time = t;
}

void CpuRegisterState::setIfNewer(uint64_t v, uint64_t t)
{
    if (t == CPU_STATE_NO_TIME || time > t) return;
    set(v, t);
}

// ---- Data memory -----------------------------------------------------------------

void CpuPageList::freeAll()
{
    CpuDataPage* p = newest;
    while (p) {
        CpuDataPage* next = p->older;
        delete p;
        p = next;
    }
    newest = oldest = nullptr;
    count = 0;
}

CpuDataMemory::~CpuDataMemory()
{
    pages_.freeAll();
}

// Patches both neighbours, or the list ends when p is at one. count is left to the caller.
void CpuDataMemory::unlinkPage(CpuDataPage* p)
{
    if (p->newer)
        p->newer->older = p->older;
    else
        pages_.newest = p->older;
    if (p->older)
        p->older->newer = p->newer;
    else
        pages_.oldest = p->newer;
    p->older = p->newer = nullptr;
}

CpuDataPage* CpuDataMemory::findPage(uint64_t base)
{
    // Searches from the newest page. A hit swaps one place toward the newest end (newest→A,B,p,C
    // becomes A,p,B,C), so busy pages drift forward and newPage evicts from the oldest end.
    for (CpuDataPage* p = pages_.newest; p; p = p->older) {
        if (p->base != base) continue;
        CpuDataPage* n = p->newer;
        if (n) {
            // Swap with the newer neighbour: p moves one place to the front.
            CpuDataPage* o = p->older;
            CpuDataPage* nn = n->newer;
            p->newer = nn;
            p->older = n;
            n->newer = p;
            n->older = o;
            if (nn)
                nn->older = p;
            else
                pages_.newest = p;
            if (o)
                o->newer = n;
            else
                pages_.oldest = n;
        }
        return p;
    }
    return nullptr;
}

CpuDataPage* CpuDataMemory::newPage(uint64_t base)
{
    auto* p = new CpuDataPage;
    p->base = base;
    // At the limit the oldest page is deleted without any journal entry and count stays the same;
    // otherwise count grows.
    if (pages_.count >= CPU_DATA_MAX_PAGES && pages_.oldest) {
        CpuDataPage* old = pages_.oldest;
        unlinkPage(old);
        delete old;
    } else {
        ++pages_.count;
    }
    p->older = pages_.newest;
    if (pages_.newest) pages_.newest->newer = p;
    pages_.newest = p;
    if (!pages_.oldest) pages_.oldest = p;
    return p;
}

void CpuDataMemory::putByte(uint64_t address, uint8_t value, bool valid, bool make)
{
    // Example: address 0x12345 gives base 0x12000 and offset 0x345 (837), whose valid bit is bit 5
    // of valid[104].
    const uint64_t base = address & ~static_cast<uint64_t>(CPU_DATA_PAGE_SIZE - 1);
    CpuDataPage* p = findPage(base);
    if (!p) {
        if (!make) return;
        p = newPage(base);
    }
    const auto off = static_cast<uint32_t>(address - base);
    p->data[off] = value;
    const auto bit = static_cast<uint8_t>(1u << (off & 7));
    if (valid)
        p->valid[off >> 3] = static_cast<uint8_t>(p->valid[off >> 3] | bit);
    else
        p->valid[off >> 3] = static_cast<uint8_t>(p->valid[off >> 3] & ~bit);
}

// Outputs are cleared first, so an absent page yields 0 and unknown. The return value tells page
// presence, apart from validity.
bool CpuDataMemory::getByte(uint64_t address, uint8_t* value, bool* valid)
{
    const uint64_t base = address & ~static_cast<uint64_t>(CPU_DATA_PAGE_SIZE - 1);
    CpuDataPage* p = findPage(base);
    *value = 0;
    *valid = false;
    if (!p) return false;
    const auto off = static_cast<uint32_t>(address - base);
    *value = p->data[off];
    *valid = (p->valid[off >> 3] >> (off & 7)) & 1;
    return true;
}

// Count is capped at 8. Returns false at the first byte whose page is absent or that is unknown.
bool CpuDataMemory::read(uint64_t address, uint32_t count, uint8_t* out)
{
    count = std::min<uint32_t>(count, 8);
    for (uint32_t i = 0; i < count; ++i) {
        bool valid = false;
        if (!getByte(address + i, &out[i], &valid) || !valid) return false;
    }
    return true;
}

// Reads the before bytes and their known bits from memory as it is now, so it must run before
// putByte changes them. A null after (an invalidation) copies before into after. Each entry is
// pushed at the head of the active checkpoint's journal.
void CpuDataMemory::journal(uint64_t address, uint32_t count, const uint8_t* after, uint8_t valid_after)
{
    auto* e = new CpuMemJournalEntry;
    e->address = address;
    e->count = static_cast<uint8_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        bool valid = false;
        getByte(address + i, &e->before[i], &valid);
        if (valid) e->valid_before = static_cast<uint8_t>(e->valid_before | (1u << i));
        e->after[i] = after ? after[i] : e->before[i];
    }
    e->valid_after = valid_after;
    e->next = active->journal_;
    active->journal_ = e;
}

void CpuDataMemory::write(uint64_t address, const uint8_t* bytes, uint32_t count)
{
    count = std::min<uint32_t>(count, 8);
    if (count == 0) return;
    // For count 3 the after-valid mask is 0b111, one bit per byte.
    if (active) journal(address, count, bytes, static_cast<uint8_t>((1u << count) - 1));
    for (uint32_t i = 0; i < count; ++i) putByte(address + i, bytes[i], true, true);
}

void CpuDataMemory::invalidate(uint64_t address, uint32_t count)
{
    count = std::min<uint32_t>(count, 8);
    if (count == 0) return;
    bool any = false;
    // Nothing is journaled or changed unless at least one byte lies in an existing page.
    for (uint32_t i = 0; i < count && !any; ++i) {
        const uint64_t a = address + i;
        any = findPage(a & ~static_cast<uint64_t>(CPU_DATA_PAGE_SIZE - 1)) != nullptr;
    }
    if (!any) return;
    if (active) journal(address, count, nullptr, 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t v = 0;
        bool valid = false;
        // Rewrites the byte's own data with make false, so only its valid bit clears and no page
        // is created.
        if (getByte(address + i, &v, &valid)) putByte(address + i, v, false, false);
    }
}

void CpuDataMemory::clear()
{
    if (active) {
        // The checkpoint keeps the pages so that an undo can bring them back;
        // the memory records no more into it.
        active->cleared_ = pages_;
        active->memory_cleared_ = true;
        active = nullptr;
    } else {
        pages_.freeAll();
    }
    // The memory restarts empty either way; the old pages were either freed or handed to the
    // checkpoint.
    pages_ = CpuPageList{};
}

// ---- The model ---------------------------------------------------------------------

CpuStateModel::~CpuStateModel()
{
    delete[] states_;
}

void CpuStateModel::rebuild(const TraceRegisterInfo* info, int32_t info_count)
{
    delete[] states_;
    states_ = nullptr;
    info_ = info;
    info_count_ = info ? info_count : 0;
    uint64_t n = 0;
    // The state count is the largest num plus one, so numbers without a description still get a
    // state: nums 0, 3 and 7 give 8 states.
    for (int32_t i = 0; i < info_count_; ++i) n = std::max<uint64_t>(n, uint64_t{info[i].num} + 1);
    count_ = static_cast<uint32_t>(n);
    if (count_ != 0) states_ = new CpuRegisterState[count_];
    // Every state points at the model's active_ cell, so setActive reaches all states without
    // touching them.
    for (uint32_t i = 0; i < count_; ++i) states_[i].active = &active_;
    for (int32_t i = 0; i < info_count_; ++i) states_[info[i].num].index = static_cast<uint32_t>(i);
    // Under an active checkpoint this hands the current pages to that checkpoint's cleared
    // snapshot.
    memory.clear();
}

void CpuStateModel::invalidateRegisters()
{
    // Writes the fields directly rather than calling invalidate, so nothing is recorded and the
    // time check is skipped.
    for (uint32_t i = 0; i < count_; ++i) {
        states_[i].value = 0;
        states_[i].time = 0;
        states_[i].mask = 0;
    }
}

void CpuStateModel::invalidateState()
{
    invalidateRegisters();
    memory.clear();
}

void CpuStateModel::setActive(CpuStateCheckpoint* cp)
{
    // States read active_ through their pointer, but the memory keeps its own pointer, so both
    // must be set.
    active_ = cp;
    memory.active = cp;
}

// ---- Checkpoints ---------------------------------------------------------------------

CpuStateCheckpoint::CpuStateCheckpoint(CpuStateModel* model) : model_(model)
{
    // The size comes from the model's list at construction; after a later rebuild with a longer
    // list, the extra indexes lie past it and are not recorded.
    saved_count_ = model->info_count_;
    // The () value-initialises each record, so changed starts at 0.
    if (saved_count_ > 0) saved_ = new Saved[static_cast<size_t>(saved_count_)]();
}

CpuStateCheckpoint::~CpuStateCheckpoint()
{
    delete[] saved_;
    while (journal_) {
        CpuMemJournalEntry* n = journal_->next;
        delete journal_;
        journal_ = n;
    }
    cleared_.freeAll();
    redo_.freeAll();
    // Detaches from the model and memory so that neither keeps a pointer to this destroyed
    // checkpoint.
    if (model_->active_ == this) model_->setActive(nullptr);
    if (model_->memory.active == this) model_->memory.active = nullptr;
    delete nested;
}

void CpuStateCheckpoint::undo()
{
    // The nested checkpoint's changes came later, so they are undone first.
    if (nested) nested->undo();
    for (int32_t i = 0; i < saved_count_; ++i) {
        if (!saved_[i].changed || !model_->info_) continue;
        CpuRegisterState* s = model_->reg(model_->info_[i].num);
        if (!s) continue;
        s->value = saved_[i].value_before;
        s->mask = saved_[i].mask_before;
        // Time 0 lets any later setIfNewer or invalidate take effect.
        s->time = 0;
    }
    CpuDataMemory& mem = model_->memory;
    auto undoJournal = [&mem](CpuMemJournalEntry* e) {
        for (; e; e = e->next) {
            for (uint32_t i = 0; i < e->count; ++i) {
                // Walking newest first, overlapping changes end at the earliest before value. make
                // is false, so evicted pages are not recreated.
                mem.putByte(e->address + i, e->before[i], (e->valid_before >> i) & 1, false);
            }
        }
    };
    // The pages built since the clear are kept in redo_, and the pre-clear pages are restored. The
    // journal, recorded before the clear, is then undone onto them.
    if (memory_cleared_) {
        redo_ = mem.pages_;
        mem.pages_ = cleared_;
        cleared_ = CpuPageList{};
        undoJournal(journal_);
        // The entries are freed here; a later redo of this checkpoint swaps the page lists back
        // instead of replaying entries.
        while (journal_) {
            CpuMemJournalEntry* n = journal_->next;
            delete journal_;
            journal_ = n;
        }
    } else {
        undoJournal(journal_);
    }
}

void CpuStateCheckpoint::redo()
{
    for (int32_t i = 0; i < saved_count_; ++i) {
        if (!saved_[i].changed || !model_->info_) continue;
        CpuRegisterState* s = model_->reg(model_->info_[i].num);
        if (!s) continue;
        s->value = saved_[i].value_after;
        s->mask = saved_[i].mask_after;
    }
    CpuDataMemory& mem = model_->memory;
    if (memory_cleared_) {
        // The inverse of undo's swap: the restored pages go back to cleared_ and the pages kept in
        // redo_ return.
        cleared_ = mem.pages_;
        mem.pages_ = redo_;
        redo_ = CpuPageList{};
    } else {
        // Oldest first: the journal is kept newest first, so it is
        // reversed in place, applied and reversed back.
        CpuMemJournalEntry* rev = nullptr;
        for (CpuMemJournalEntry* p = journal_; p;) {
            CpuMemJournalEntry* n = p->next;
            p->next = rev;
            rev = p;
            p = n;
        }
        for (CpuMemJournalEntry* p = rev; p; p = p->next) {
            for (uint32_t i = 0; i < p->count; ++i) {
                const bool valid = (p->valid_after >> i) & 1;
                // A known byte recreates a missing page, while an unknown byte only changes a page
                // that exists.
                mem.putByte(p->address + i, p->after[i], valid, valid);
            }
        }
        CpuMemJournalEntry* back = nullptr;
        for (CpuMemJournalEntry* p = rev; p;) {
            CpuMemJournalEntry* n = p->next;
            p->next = back;
            back = p;
            p = n;
        }
        journal_ = back;
    }
    // The nested checkpoint's changes came after this one's, so they are applied last.
    if (nested) nested->redo();
}
