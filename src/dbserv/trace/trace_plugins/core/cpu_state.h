// The host-side model of the traced processor that a trace CPU plug-in
// library reads and changes through the bridge's call-backs: one state per
// register (value, the packet number of its last change, which bytes are
// known), a paged data memory whose bytes are each known or not, and
// checkpoints that record every change while gap reconstruction tries one
// path, so that the path can be undone and the chosen one applied again.
#pragma once

#include <cstdint>

struct TraceRegisterInfo;
class CpuStateCheckpoint;

// The packet number that means no packet.
constexpr uint64_t CPU_STATE_NO_TIME = ~0ULL;
constexpr uint32_t CPU_DATA_PAGE_SIZE = 4096;
constexpr uint32_t CPU_DATA_MAX_PAGES = 20000;

struct CpuRegisterState {
    uint64_t value = 0;
    uint64_t time = 0;                      // packet number of the last change
    uint8_t mask = 0;                       // bit i: byte i of value is known
    CpuStateCheckpoint** active = nullptr;  // the model's active-checkpoint cell
    uint32_t index = 0;                     // position in the register information list

    void set(uint64_t v, uint64_t t);
    void setLow32(uint64_t v, uint64_t t);
    void invalidate(uint64_t t);
    void invalidateLow32(uint64_t t);
    // Nothing when the state is newer than t or t is CPU_STATE_NO_TIME.
    void setIfNewer(uint64_t v, uint64_t t);
    // Whether every byte of the mask is known.
    bool knows(uint8_t bytes) const { return (mask & bytes) == bytes; }

private:
    void record();
};

struct CpuDataPage {
    uint8_t data[CPU_DATA_PAGE_SIZE] = {};
    uint8_t valid[CPU_DATA_PAGE_SIZE / 8] = {};
    uint64_t base = 0;
    CpuDataPage* older = nullptr;
    CpuDataPage* newer = nullptr;
};

// A page list as the memory holds it, also the form of a checkpoint's
// snapshots.
struct CpuPageList {
    CpuDataPage* newest = nullptr;
    CpuDataPage* oldest = nullptr;
    uint32_t count = 0;
    void freeAll();
};

// One recorded memory change of at most 8 bytes. Valid bits hold bit i for
// byte address + i, so that an access may cross valid-bit groups and pages.
struct CpuMemJournalEntry {
    uint64_t address = 0;
    uint8_t count = 0;
    uint8_t before[8] = {};
    uint8_t valid_before = 0;
    uint8_t after[8] = {};
    uint8_t valid_after = 0;
    CpuMemJournalEntry* next = nullptr;  // the entry recorded before this one
};

class CpuDataMemory {
public:
    CpuDataMemory() = default;
    ~CpuDataMemory();
    CpuDataMemory(const CpuDataMemory&) = delete;
    CpuDataMemory& operator=(const CpuDataMemory&) = delete;

    // The page with that base (moved one place toward the front) or null.
    CpuDataPage* findPage(uint64_t base);
    // A new zero page at the newest end; the oldest goes once 20,000 exist.
    CpuDataPage* newPage(uint64_t base);
    // True with the bytes when all count bytes (at most 8) are known.
    [[nodiscard]] bool read(uint64_t address, uint32_t count, uint8_t* out);
    // Stores count bytes (at most 8) and marks them known.
    void write(uint64_t address, const uint8_t* bytes, uint32_t count);
    // Marks count bytes (at most 8) unknown; absent pages are left alone.
    void invalidate(uint64_t address, uint32_t count);
    // Empties the memory; under an active checkpoint its pages go to the
    // checkpoint's cleared snapshot.
    void clear();

    CpuStateCheckpoint* active = nullptr;  // records memory changes when set
    uint32_t pageCount() const { return pages_.count; }
    const CpuPageList& pages() const { return pages_; }

private:
    friend class CpuStateCheckpoint;
    // Sets one byte's data and valid bit; the page is made when absent and
    // make is true, else an absent page leaves the byte alone.
    void putByte(uint64_t address, uint8_t value, bool valid, bool make);
    bool getByte(uint64_t address, uint8_t* value, bool* valid);
    void journal(uint64_t address, uint32_t count, const uint8_t* after, uint8_t valid_after);
    void unlinkPage(CpuDataPage* p);

    CpuPageList pages_;
};

// The registers and data memory of one bridge, with the active checkpoint
// into which both record.
class CpuStateModel {
public:
    CpuStateModel() = default;
    ~CpuStateModel();
    CpuStateModel(const CpuStateModel&) = delete;
    CpuStateModel& operator=(const CpuStateModel&) = delete;

    // Builds one state per number up to the largest Num (value 0, time 0,
    // mask 0), links each described state to its list position and empties
    // the data memory. The list stays owned by the caller.
    void rebuild(const TraceRegisterInfo* info, int32_t info_count);
    // The state of a register number, or null when there is none.
    CpuRegisterState* reg(uint32_t num) { return num < count_ ? &states_[num] : nullptr; }
    uint32_t count() const { return count_; }
    // Every register unknown (not recorded).
    void invalidateRegisters();
    // Every register unknown and the data memory cleared.
    void invalidateState();
    // Makes the checkpoint (or none) the one registers and memory record into.
    void setActive(CpuStateCheckpoint* cp);
    CpuStateCheckpoint* activeCheckpoint() const { return active_; }

    CpuDataMemory memory;
    uint64_t current_time = 0;  // packet number of the instruction executing

private:
    friend class CpuStateCheckpoint;
    CpuRegisterState* states_ = nullptr;
    uint32_t count_ = 0;
    const TraceRegisterInfo* info_ = nullptr;
    int32_t info_count_ = 0;
    CpuStateCheckpoint* active_ = nullptr;
};

class CpuStateCheckpoint {
public:
    // Saved records for every entry of the model's register information.
    explicit CpuStateCheckpoint(CpuStateModel* model);
    ~CpuStateCheckpoint();
    CpuStateCheckpoint(const CpuStateCheckpoint&) = delete;
    CpuStateCheckpoint& operator=(const CpuStateCheckpoint&) = delete;

    // Puts back the state from before this checkpoint (nested first).
    void undo();
    // Applies again what was undone (nested last).
    void redo();

    // The checkpoint of the next decision on the same path (owned).
    CpuStateCheckpoint* nested = nullptr;

private:
    friend struct CpuRegisterState;
    friend class CpuDataMemory;
    struct Saved {
        uint8_t changed = 0;
        uint64_t value_before = 0;
        uint8_t mask_before = 0;
        uint64_t value_after = 0;
        uint8_t mask_after = 0;
    };
    void recordRegister(const CpuRegisterState& s, uint64_t new_value, uint8_t new_mask);

    CpuStateModel* model_;
    Saved* saved_ = nullptr;
    int32_t saved_count_ = 0;
    CpuMemJournalEntry* journal_ = nullptr;  // newest first
    CpuPageList cleared_;
    CpuPageList redo_;
    bool memory_cleared_ = false;
};
