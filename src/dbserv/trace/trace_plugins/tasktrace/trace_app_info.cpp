/*
 * This file holds the application information the task-trace plug-in works from: tasks, address
 * spaces with their memory ranges, physical/virtual map items, exceptions,
 * operating-system-awareness commands and register values. Each list is a counted array, and every
 * string in it is owned and freed through the project allocator, so copies are always deep.
 * TraceAppInfo keeps a cached hash index from TID to the position of the first task with it. The
 * index extends itself as tasks are appended and is dropped by every operation that replaces the
 * task array. JSON functions read and write the same layout. Whole-list operations reconcile an
 * older information set with a newer one and remap executable paths.
 */
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "dbserv/trace/ts_path_map.h"
#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_fsutil.h"
#include "shared/gen_host.h"
#include "shared/gen_path.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"

namespace {

// This is the 32-bit all-ones "no task" value. getAidOfTask returns it on a miss, isSameTask
// rejects it, and a task with this TID gets the name "Unnamed Task".
constexpr uint64_t kNoTask = 0xFFFFFFFFull;

// A new array holding copies of n elements (null for none).
template <class T>
T* copyArray(const T* src, int32_t n)
{
    // Callers derive the count from whether the result is null, so a positive count never pairs
    // with a null array.
    if (!src || n <= 0) return nullptr;
    T* dst = new T[static_cast<size_t>(n)];
    // Element-wise assignment lets each type's copy assignment duplicate its own strings.
    for (int32_t i = 0; i < n; ++i) dst[i] = src[i];
    return dst;
}

// Moves a range into an empty one: its executable name changes hands
// instead of being copied.
void moveRange(TraceMemRange& from, TraceMemRange* to)
{
    to->addr = from.addr;
    to->size = from.size;
    to->flags = from.flags;
    to->file_offset = from.file_offset;
    to->file_offset_64 = from.file_offset_64;
    to->host_exec_name = from.host_exec_name;
    // Nulling the source pointer means deleting the old array afterwards frees no name that the
    // new range still uses.
    from.host_exec_name = nullptr;
}

template <class T>
void freeArray(T*& array, int32_t& count)
{
    // The pointer and count are reset together, so an emptied list never keeps a stale count.
    delete[] array;
    array = nullptr;
    count = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TraceTaskInfo

TraceTaskInfo::TraceTaskInfo(const TraceTaskInfo& other)
    : _aid_tcs_id(other._aid_tcs_id),
      _tid_tcs_id(other._tid_tcs_id),
      name(gen_strdup(other.name)),
      lifeCycle(other.lifeCycle),
      deadInLifeCycle(other.deadInLifeCycle)
{
}

TraceTaskInfo& TraceTaskInfo::operator=(const TraceTaskInfo& other)
{
    if (this == &other) return *this;
    _aid_tcs_id = other._aid_tcs_id;
    _tid_tcs_id = other._tid_tcs_id;
    // gen_strdup_free replaces the held name with a copy of the other's. The self-assignment check
    // above keeps a name from being replaced by itself.
    name = gen_strdup_free(name, other.name);
    lifeCycle = other.lifeCycle;
    deadInLifeCycle = other.deadInLifeCycle;
    return *this;
}

TraceTaskInfo::~TraceTaskInfo()
{
    gen_free_and_null(&name);
}

void TraceTaskInfo::set(uint64_t aid, uint64_t tid, uint32_t life_cycle, const char* task_name, uint32_t dead)
{
    set(TCS_ID(aid, TCS_ENTITY_ADDRESS_SPACE), TCS_ID(tid, TCS_ENTITY_THREAD), life_cycle, task_name, dead);
}

void TraceTaskInfo::set(const TCS_ID& aid, const TCS_ID& tid, uint32_t life_cycle, const char* task_name,
                        uint32_t dead)
{
    gen_free_and_null(&name);
    _aid_tcs_id = aid;
    _tid_tcs_id = tid;
    lifeCycle = life_cycle;
    deadInLifeCycle = dead;
    // A non-empty name is used as given. A nameless task with the "no task" TID gets "Unnamed
    // Task". Any other nameless task is named by its TID in hex, e.g. TID 0x2A gives "Task 0x2a".
    if (task_name && task_name[0])
        name = gen_strdup(task_name);
    else if (tid.getId() == kNoTask)
        name = gen_strdup("Unnamed Task");
    else
        name = gen_strdup_printf("Task 0x%I64x", tid.getId());
}

void TraceTaskInfo::markAlive(uint32_t life_cycle)
{
    // The life cycle never moves backwards: an older cycle is ignored, while an equal or newer one
    // is stored and clears the dead flag.
    if (lifeCycle <= life_cycle) {
        lifeCycle = life_cycle;
        deadInLifeCycle = 0;
    }
}

void TraceTaskInfo::markDead(uint32_t life_cycle)
{
    // A task can only die in the cycle it was last seen alive in; e.g. with lifeCycle 3,
    // markDead(2) does nothing.
    if (lifeCycle == life_cycle) deadInLifeCycle = 1;
}

bool TraceTaskInfo::operator==(const TraceTaskInfo& other) const
{
    // All five fields must agree, life-cycle state included, so a task that died compares unequal
    // to its live self.
    return _tid_tcs_id == other._tid_tcs_id && _aid_tcs_id == other._aid_tcs_id &&
           lifeCycle == other.lifeCycle && deadInLifeCycle == other.deadInLifeCycle &&
           gen_strequal(name, other.name);
}

// ---------------------------------------------------------------------------
// TraceMemRange and TraceOSACommand

TraceMemRange::TraceMemRange(const TraceMemRange& other)
    : addr(other.addr),
      size(other.size),
      flags(other.flags),
      file_offset(other.file_offset),
      file_offset_64(other.file_offset_64),
      host_exec_name(gen_strdup(other.host_exec_name))
{
}

TraceMemRange& TraceMemRange::operator=(const TraceMemRange& other)
{
    if (this == &other) return *this;
    addr = other.addr;
    size = other.size;
    flags = other.flags;
    file_offset = other.file_offset;
    file_offset_64 = other.file_offset_64;
    host_exec_name = gen_strdup_free(host_exec_name, other.host_exec_name);
    return *this;
}

TraceMemRange::~TraceMemRange()
{
    gen_free_and_null(&host_exec_name);
}

TraceOSACommand::TraceOSACommand(const TraceOSACommand& other)
    : command(gen_strdup(other.command)), response(gen_strdup(other.response))
{
}

TraceOSACommand& TraceOSACommand::operator=(const TraceOSACommand& other)
{
    if (this == &other) return *this;
    command = gen_strdup_free(command, other.command);
    response = gen_strdup_free(response, other.response);
    return *this;
}

TraceOSACommand::~TraceOSACommand()
{
    gen_free_and_null(&command);
    gen_free_and_null(&response);
}

// ---------------------------------------------------------------------------
// TraceAddressSpaceInfo

TraceAddressSpaceInfo::TraceAddressSpaceInfo()
{
    // A new address space starts with all five relocation addresses invalid.
    gadr_set_invalid(&reloc_info.text);
    gadr_set_invalid(&reloc_info.data);
    gadr_set_invalid(&reloc_info.bss);
    gadr_set_invalid(&reloc_info.rodata);
    gadr_set_invalid(&reloc_info.extra);
}

TraceAddressSpaceInfo::TraceAddressSpaceInfo(const TraceAddressSpaceInfo& other)
{
    copyFrom(other);
}

TraceAddressSpaceInfo& TraceAddressSpaceInfo::operator=(const TraceAddressSpaceInfo& other)
{
    if (this == &other) return *this;
    // copyFrom overwrites every pointer without freeing it, so the old contents are released
    // first.
    clear();
    copyFrom(other);
    return *this;
}

TraceAddressSpaceInfo::~TraceAddressSpaceInfo()
{
    clear();
}

void TraceAddressSpaceInfo::clear()
{
    gen_free_and_null(&name);
    gen_free_and_null(&host_exec_name);
    freeArray(mem_range_info, num_mem_ranges);
    // freeArray resets only the count, so the range capacity is cleared by hand.
    mem_range_capacity = 0;
    freeArray(hidden_ranges, num_hidden_ranges);
    freeArray(event_addrs, num_event_addrs);
}

void TraceAddressSpaceInfo::copyFrom(const TraceAddressSpaceInfo& other)
{
    _aid_tcs_id = other._aid_tcs_id;
    hw_pid = other.hw_pid;
    name = gen_strdup(other.name);
    host_exec_name = gen_strdup(other.host_exec_name);
    is_virtual = other.is_virtual;
    flags = other.flags;
    mem_range_info = copyArray(other.mem_range_info, other.num_mem_ranges);
    // The copied range array is exactly full (capacity equals count), so the next addMemRanges
    // reallocates.
    num_mem_ranges = mem_range_info ? other.num_mem_ranges : 0;
    mem_range_capacity = num_mem_ranges;
    hidden_ranges = copyArray(other.hidden_ranges, other.num_hidden_ranges);
    num_hidden_ranges = hidden_ranges ? other.num_hidden_ranges : 0;
    event_addrs = copyArray(other.event_addrs, other.num_event_addrs);
    num_event_addrs = event_addrs ? other.num_event_addrs : 0;
    has_reloc_info = other.has_reloc_info;
    reloc_info = other.reloc_info;
}

const TraceMemRange* TraceAddressSpaceInfo::findMemRange(uint64_t address) const
{
    for (int32_t i = 0; i < num_mem_ranges; ++i) {
        // The first range in array order that contains the address wins when ranges overlap.
        if (mem_range_info[i].contains(address)) return &mem_range_info[i];
    }
    return nullptr;
}

const TraceMemRange* TraceAddressSpaceInfo::findMemRangeWithFlags(uint64_t address, uint32_t flag_bits) const
{
    for (int32_t i = 0; i < num_mem_ranges; ++i) {
        const TraceMemRange& r = mem_range_info[i];
        // Every requested flag bit must be set; flag_bits 0 matches any range that contains the
        // address.
        if ((r.flags & flag_bits) == flag_bits && r.contains(address)) return &r;
    }
    return nullptr;
}

bool TraceAddressSpaceInfo::addMemRanges(const TraceMemRange* ranges, int32_t n)
{
    // A null or non-positive request returns false and changes nothing.
    if (!ranges || n <= 0) return false;
    const int64_t need = static_cast<int64_t>(num_mem_ranges) + n;
    // The sum is computed in 64 bits so it cannot wrap; totals above INT32_MAX are refused.
    if (need > INT32_MAX) return false;
    if (need > mem_range_capacity) {
        // Doubling: the growths of a long burst of small additions move, in
        // all, at most twice the ranges it leaves (a fixed step would move
        // them all at each step). Moved, not copied: their names go along.
        int64_t cap = static_cast<int64_t>(mem_range_capacity) * 2;
        // Example: capacity 0 and 3 needed gives doubled 0, raised to 3; capacity 4 and 5 needed
        // gives 8.
        if (cap < need) cap = need;
        if (cap > INT32_MAX) cap = INT32_MAX;
        auto* grown = new TraceMemRange[static_cast<size_t>(cap)];
        for (int32_t i = 0; i < num_mem_ranges; ++i) moveRange(mem_range_info[i], &grown[i]);
        delete[] mem_range_info;
        mem_range_info = grown;
        mem_range_capacity = static_cast<int32_t>(cap);
    }
    // Slots beyond the current count already exist, default-constructed, so plain assignment
    // copies the new ranges and their names into them.
    for (int32_t i = 0; i < n; ++i) mem_range_info[num_mem_ranges + i] = ranges[i];
    num_mem_ranges = static_cast<int32_t>(need);
    return true;
}

bool TraceAddressSpaceInfo::isHiddenAddress(uint64_t address) const
{
    // Ranges are half-open: [0x100, 0x200) hides 0x1FF but not 0x200. The first containing range
    // is enough.
    for (int32_t i = 0; i < num_hidden_ranges; ++i)
        if (address >= hidden_ranges[i].start && address < hidden_ranges[i].end) return true;
    return false;
}

// ---------------------------------------------------------------------------
// TraceAppInfo

TraceAppInfo::TraceAppInfo(const TraceAppInfo& other)
{
    *this = other;
}

TraceAppInfo& TraceAppInfo::operator=(const TraceAppInfo& other)
{
    if (this == &other) return *this;
    // Everything, the task index included, is released before the deep copies, so nothing of the
    // old contents survives.
    clear();
    aid_write_address = other.aid_write_address;
    tid_write_address = other.tid_write_address;
    pv_map = copyArray(other.pv_map, other.num_map_items);
    num_map_items = pv_map ? other.num_map_items : 0;
    task_info = copyArray(other.task_info, other.num_tasks);
    num_tasks = task_info ? other.num_tasks : 0;
    as_info = copyArray(other.as_info, other.num_address_spaces);
    num_address_spaces = as_info ? other.num_address_spaces : 0;
    exceptions = copyArray(other.exceptions, other.num_exceptions);
    num_exceptions = exceptions ? other.num_exceptions : 0;
    trace_taskcontext_instrumentation = other.trace_taskcontext_instrumentation;
    osa_commands = copyArray(other.osa_commands, other.num_osa_commands);
    num_osa_commands = osa_commands ? other.num_osa_commands : 0;
    registers = copyArray(other.registers, other.num_registers);
    num_registers = registers ? other.num_registers : 0;
    first_kernel_address = other.first_kernel_address;
    return *this;
}

TraceAppInfo::~TraceAppInfo()
{
    clear();
}

void TraceAppInfo::clear()
{
    freeArray(pv_map, num_map_items);
    freeArray(task_info, num_tasks);
    // The index still points at the freed task array, so it is dropped with it.
    forgetTaskIndex();
    freeArray(as_info, num_address_spaces);
    freeArray(exceptions, num_exceptions);
    freeArray(osa_commands, num_osa_commands);
    freeArray(registers, num_registers);
}

const TraceAddressSpaceInfo* TraceAppInfo::findSupervisor() const
{
    // The supervisor is the first space, in array order, that is either not virtual or has the
    // kernel AID.
    for (int32_t i = 0; i < num_address_spaces; ++i)
        if (!as_info[i].is_virtual || as_info[i]._aid_tcs_id == TCS_ID_KernelAddressSpace) return &as_info[i];
    return nullptr;
}

const TraceAddressSpaceInfo* TraceAppInfo::findAddressSpaceById(uint64_t aid) const
{
    for (int32_t i = 0; i < num_address_spaces; ++i) {
        if (as_info[i]._aid_tcs_id.getId() == aid) return &as_info[i];
        // A request for AID 0 also accepts a non-virtual space. The earliest space that matches
        // either way is returned.
        if (aid == 0 && !as_info[i].is_virtual) return &as_info[i];
    }
    return nullptr;
}

TraceAddressSpaceInfo* TraceAppInfo::findAddressSpaceById(uint64_t aid)
{
    // The const overload does the search; the cast only restores mutability to an element of this
    // object's own array.
    return const_cast<TraceAddressSpaceInfo*>(
        static_cast<const TraceAppInfo*>(this)->findAddressSpaceById(aid));
}

bool TraceAppInfo::findAddressSpaceByHwPid(uint32_t hw_pid, TCS_ID* aid) const
{
    for (int32_t i = 0; i < num_address_spaces; ++i) {
        if (as_info[i].hw_pid == hw_pid) {
            // The first space with that hardware PID answers. aid is written only when it is
            // non-null and a space matched.
            if (aid) *aid = as_info[i]._aid_tcs_id;
            return true;
        }
    }
    return false;
}

const TraceAddressSpaceInfo* TraceAppInfo::findAddressSpaceOfTask(const TCS_ID& tid) const
{
    const TraceTaskInfo* task = findTask(tid);
    // This takes two lookups, the task by TID and then the space of its AID; a miss in either
    // gives null.
    return task ? findAddressSpaceById(task->_aid_tcs_id.getId()) : nullptr;
}

bool TraceAppInfo::isSupervisorAid(uint64_t aid) const
{
    // Only the first space with the AID decides the answer; an AID no space has is never a
    // supervisor.
    for (int32_t i = 0; i < num_address_spaces; ++i)
        if (as_info[i]._aid_tcs_id.getId() == aid)
            return !as_info[i].is_virtual || as_info[i]._aid_tcs_id == TCS_ID_KernelAddressSpace;
    return false;
}

size_t TraceAppInfo::TidHash::operator()(const TCS_ID& tid) const
{
    // Every INVALID identifier equals every other one: they share a hash.
    if (tid.getType() == TCS_ENTITY_INVALID) return 0;
    // The multiplication spreads the ID's bits upward. Type, uniquifier and the host-only flag are
    // folded in, and the final shift brings high bits down into the low bits.
    uint64_t h = (tid.getId() ^ gen_hash_seed()) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<uint64_t>(tid.getType()) << 33) ^ static_cast<uint32_t>(tid.getUniquifier());
    h ^= tid.isHostOnly() ? 0x8000000000000000ull : 0;
    return static_cast<size_t>(h ^ (h >> 29));
}

void TraceAppInfo::forgetTaskIndex() const
{
    // The method is const because the index is a cache; the task array itself is untouched.
    task_index_.array = nullptr;
    task_index_.capacity = 0;
    task_index_.indexed = 0;
    task_index_.first.clear();
}

TraceAppInfo::TaskIndex& TraceAppInfo::taskIndex() const
{
    TaskIndex& index = task_index_;
    // The index is rebuilt from scratch when the task array was replaced or shrank below what was
    // already indexed. Otherwise only tasks appended since the last call are added. Setting
    // capacity to the count makes the next appendTask after a rebuild reallocate.
    if (index.array != task_info || index.indexed > num_tasks) {
        forgetTaskIndex();
        index.array = task_info;
        index.capacity = num_tasks;
    }
    // (emplace keeps the first task of a TID.)
    for (; index.indexed < num_tasks; ++index.indexed)
        index.first.emplace(task_info[index.indexed]._tid_tcs_id, index.indexed);
    return index;
}

const TraceTaskInfo* TraceAppInfo::findTask(const TCS_ID& tid) const
{
    const TaskIndex& index = taskIndex();
    const auto found = index.first.find(tid);
    // Only the first task with a TID is reachable here; later duplicates are invisible to
    // findTask.
    return found == index.first.end() ? nullptr : &task_info[found->second];
}

uint32_t TraceAppInfo::findTidByMaskedValue(uint32_t value, uint32_t mask) const
{
    // The single TID whose masked bits match is returned; none or several give 0xFFFFFFFF.
    // Example: mask 0xFF, value 0x12, tasks 0x112 and 0x212 give two matches and 0xFFFFFFFF.
    uint32_t found = 0xFFFFFFFFu;
    int32_t matches = 0;
    for (int32_t i = 0; i < num_tasks; ++i) {
        // TIDs are compared as their low 32 bits only.
        const auto tid = static_cast<uint32_t>(task_info[i]._tid_tcs_id.getId());
        if ((tid & mask) == (value & mask)) {
            if (++matches > 1) return 0xFFFFFFFFu;
            found = tid;
        }
    }
    return found;
}

bool TraceAppInfo::isSameTask(uint64_t aid_a, const TCS_ID& tid_a, uint64_t aid_b, const TCS_ID& tid_b) const
{
    // An all-ones AID on either side, or no address spaces at all, never counts as the same task.
    if (aid_a == kNoTask || aid_b == kNoTask || num_address_spaces == 0) return false;
    if (aid_a != aid_b) {
        if (aid_a != 0 && aid_b != 0) return false;
        // One side is the kernel: the other must be the supervisor's AID.
        const TraceAddressSpaceInfo* sup = findSupervisor();
        if (!sup) return false;
        // Example: aid_a 0, aid_b 7 and a supervisor with AID 7 are treated as one address space.
        const uint64_t other = aid_a == 0 ? aid_b : aid_a;
        if (sup->_aid_tcs_id.getId() != other) return false;
    }
    // TCS_ID_AnyTask on either side matches every TID once the address spaces agree.
    if (tid_a == TCS_ID_AnyTask || tid_b == TCS_ID_AnyTask) return true;
    return tid_a == tid_b;
}

bool TraceAppInfo::virtToPhys(uint64_t address, const TCS_ID& aid, uint64_t* physical) const
{
    for (int32_t i = 0; i < num_map_items; ++i) {
        const TracePvMapItem& item = pv_map[i];
        // A match needs the same AID and an address in [virt_start, virt_start + region_size).
        // Testing the difference avoids overflowing virt_start + region_size.
        if (item._aid_tcs_id != aid || address < item.virt_start ||
            address - item.virt_start >= item.region_size)
            continue;
        if (!item.is_reverse) {
            // Example: virt_start 0x8000, phys_start 0x1000 and address 0x8010 give 0x1010.
            if (physical) *physical = address - item.virt_start + item.phys_start;
            return true;
        }
        // Reversed regions have no agreed translation: the value is offered
        // but the item does not count as a match. A page size of 0 (from the
        // wire or JSON) is no match at all.
        if (item.page_size == 0 || !physical) continue;
        // Pages are counted back from the region's end. Example: phys_start 0x10000, region_size
        // 0x3000, page_size 0x1000 and offset 0x1234 give q 1, so 0x10000 + 0x3000 - 0x1000 +
        // 0x234 = 0x12234.
        const auto off = static_cast<uint32_t>(address - item.virt_start);
        const uint32_t q = off / item.page_size;
        *physical = item.phys_start + item.region_size - static_cast<uint64_t>(item.page_size) * q +
                    (off & (item.page_size - 1));
    }
    return false;
}

bool TraceAppInfo::findAidOfTid(uint64_t tid, TCS_ID* aid) const
{
    for (int32_t i = 0; i < num_tasks; ++i) {
        // Only the low 32 bits of the TIDs are compared; the first task in array order answers.
        if (static_cast<uint32_t>(task_info[i]._tid_tcs_id.getId()) == static_cast<uint32_t>(tid)) {
            if (aid) *aid = task_info[i]._aid_tcs_id;
            return true;
        }
    }
    return false;
}

uint64_t TraceAppInfo::getAidOfTask(const TCS_ID& tid) const
{
    const TraceTaskInfo* task = findTask(tid);
    // A miss returns kNoTask rather than 0, since 0 is a real AID.
    return task ? task->_aid_tcs_id.getId() : kNoTask;
}

const TraceTaskInfo* TraceAppInfo::findTaskByAid(uint64_t aid) const
{
    // This returns the first task in array order whose AID matches.
    for (int32_t i = 0; i < num_tasks; ++i)
        if (task_info[i]._aid_tcs_id.getId() == aid) return &task_info[i];
    return nullptr;
}

bool TraceAppInfo::getRegisterValue(int32_t regnum, uint32_t* value) const
{
    for (int32_t i = 0; i < num_registers; ++i) {
        if (registers[i].regnum == regnum) {
            // The first entry for the register number answers; value is written only when it is
            // non-null.
            if (value) *value = registers[i].value;
            return true;
        }
    }
    return false;
}

bool TraceAppInfo::hasTaskInfo() const
{
    // More than one address space, or any task, counts as task information; a single space without
    // tasks does not.
    return num_address_spaces > 1 || num_tasks > 0;
}

bool TraceAppInfo::sameTasks(const TraceAppInfo& other) const
{
    if (num_tasks != other.num_tasks) return false;
    // The comparison depends on order: the same tasks in another order compare unequal.
    for (int32_t i = 0; i < num_tasks; ++i)
        if (task_info[i] != other.task_info[i]) return false;
    return true;
}

bool TraceAppInfo::isHiddenAddress(uint64_t address, uint64_t aid) const
{
    // An unknown AID hides nothing. AID 0 can resolve to the first non-virtual space through
    // findAddressSpaceById.
    const TraceAddressSpaceInfo* as = findAddressSpaceById(aid);
    return as && as->isHiddenAddress(address);
}

uint32_t TraceAppInfo::addressSpaceCount() const
{
    // A negative count reads as 0, so index checks against it stay in range.
    return num_address_spaces > 0 ? static_cast<uint32_t>(num_address_spaces) : 0;
}

const TraceAddressSpaceInfo* TraceAppInfo::addressSpaceAt(uint32_t index) const
{
    // An index outside the count returns null instead of reading past the array.
    return index < addressSpaceCount() ? &as_info[index] : nullptr;
}

uint32_t TraceAppInfo::taskCount() const
{
    return num_tasks > 0 ? static_cast<uint32_t>(num_tasks) : 0;
}

bool TraceAppInfo::taskIdAt(uint32_t index, uint64_t* tid) const
{
    if (index >= taskCount()) return false;
    // tid is optional; the return value alone tells whether the index exists.
    if (tid) *tid = task_info[index]._tid_tcs_id.getId();
    return true;
}

uint32_t TraceAppInfo::osaCommandCount() const
{
    return num_osa_commands > 0 ? static_cast<uint32_t>(num_osa_commands) : 0;
}

bool TraceAppInfo::osaCommandAt(uint32_t index, const char** command, const char** response) const
{
    // Either output pointer may be null; the stored strings are lent, not copied.
    if (index >= osaCommandCount()) return false;
    if (command) *command = osa_commands[index].command;
    if (response) *response = osa_commands[index].response;
    return true;
}

void TraceAppInfo::appendTask(const TraceTaskInfo& task)
{
    // The index keeps its positions when the array moves: they stay right.
    TaskIndex& index = taskIndex();
    // The task array grows only when full. Capacity starts at 8, then doubles (8 to 16), and is
    // capped at INT32_MAX.
    if (num_tasks == index.capacity) {
        const int32_t capacity = num_tasks < 8 ? 8 : num_tasks <= INT32_MAX / 2 ? num_tasks * 2 : INT32_MAX;
        auto* grown = new TraceTaskInfo[static_cast<size_t>(capacity)];
        // Copying by assignment, not moving, leaves each old task's name with it, and deleting the
        // old array frees those names.
        for (int32_t i = 0; i < num_tasks; ++i) grown[i] = task_info[i];
        delete[] task_info;
        task_info = grown;
        // Pointing the index at the new array stops taskIndex from rebuilding it; the stored
        // positions are unchanged.
        index.array = grown;
        index.capacity = capacity;
    }
    // The new task is not indexed here; the next taskIndex call adds it as part of the new tail.
    task_info[num_tasks] = task;
    ++num_tasks;
}

// ---------------------------------------------------------------------------
// JSON forms

namespace {

void addId(JsValue* obj, const char* num_key, const char* type_key, const TCS_ID& id)
{
    (void)JsValue_ObjAddUint64(obj, num_key, id.getId());
    (void)JsValue_ObjAddUint32(obj, type_key, id.getType());
}

void readId(const JsValue* obj, const char* num_key, const char* type_key, TCS_ID* id)
{
    // The id's current parts are the defaults, so a missing key leaves that part unchanged.
    uint64_t num = id->getId();
    uint32_t type = id->getType();
    (void)JsValue_ObjGetUint64(obj, num_key, &num);
    (void)JsValue_ObjGetUint32(obj, type_key, &type);
    *id = TCS_ID(num, type);
}

void addStr(JsValue* obj, const char* key, const char* text)
{
    // A null string is written as JSON null, and readStr leaves the field alone when reading it
    // back.
    if (text)
        (void)JsValue_ObjAddStr(obj, key, text);
    else
        (void)JsValue_ObjAddNull(obj, key);
}

// A string member: a JSON string replaces the field, anything else leaves it.
void readStr(const JsValue* obj, const char* key, char** field)
{
    const char* text = nullptr;
    if (JsValue_ObjGetStr(obj, key, &text)) *field = gen_strdup_free(*field, text);
}

void readBool(const JsValue* obj, const char* key, bool* field)
{
    uint8_t b = 0;
    // A missing or non-boolean member leaves the field unchanged.
    if (JsValue_ObjGetBool(obj, key, &b)) *field = b != 0;
}

// The elements of an array member; null (count 0) when it is absent or not
// an array.
const JsValue* getArray(const JsValue* obj, const char* key, int32_t* count)
{
    JsValue* arr = nullptr;
    *count = 0;
    // count is set to 0 before any test, so every failure path reports an empty array.
    if (!JsValue_ObjGet(obj, key, &arr) || !JsValue_IsArray(arr)) return nullptr;
    *count = arr->count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(arr->count);
    return arr;
}

const JsValue* element(const JsValue* arr, int32_t i)
{
    // Null or non-object elements come back as null and are skipped by the readers. i must lie
    // within the array's count.
    const JsValue* e = arr->value.elements[i];
    return e && e->kind == JS_OBJECT ? e : nullptr;
}

// Reads an array of records into a new counted array; elements that are no
// objects stay as constructed.
template <class T, class Fn>
void readList(const JsValue* obj, const char* key, T** list, int32_t* count, Fn read)
{
    int32_t n = 0;
    const JsValue* arr = getArray(obj, key, &n);
    // An absent or non-array member leaves the existing list and count untouched. An array
    // replaces the list, and an empty array leaves it null with count 0.
    if (!arr) return;
    delete[] * list;
    *list = nullptr;
    *count = 0;
    if (n == 0) return;
    *list = new T[static_cast<size_t>(n)];
    *count = n;
    // Every element is default-constructed first, so skipped elements keep their default values.
    for (int32_t i = 0; i < n; ++i)
        if (const JsValue* e = element(arr, i)) read(e, &(*list)[i]);
}

template <class T, class Fn>
void addList(JsValue* obj, const char* key, const T* list, int32_t count, Fn write)
{
    JsValue* arr = JsValue_NewArray();
    // A null list is written as an empty array. An element the array refuses is freed here, as is
    // the array if the object refuses it; ownership passes only on success.
    for (int32_t i = 0; list && i < count; ++i) {
        JsValue* e = JsValue_NewObject();
        write(e, &list[i]);
        if (!JsValue_ArrAdd(arr, e)) JsValue_Free(e);
    }
    if (!JsValue_ObjAdd(obj, key, arr)) JsValue_Free(arr);
}

void readPvItem(const JsValue* e, TracePvMapItem* p)
{
    (void)JsValue_ObjGetUint32(e, "region_size", &p->region_size);
    (void)JsValue_ObjGetUint64(e, "phys_start", &p->phys_start);
    (void)JsValue_ObjGetUint64(e, "virt_start", &p->virt_start);
    (void)JsValue_ObjGetUint32(e, "page_size", &p->page_size);
    (void)JsValue_ObjGetUint8(e, "is_reverse", &p->is_reverse);
    // The AID is stored under a number key and a type key, matching writePvItem.
    readId(e, "_aid_tcs_id.num", "_aid_tcs_id.type", &p->_aid_tcs_id);
}

void writePvItem(JsValue* e, const TracePvMapItem* p)
{
    (void)JsValue_ObjAddUint32(e, "region_size", p->region_size);
    (void)JsValue_ObjAddUint64(e, "phys_start", p->phys_start);
    (void)JsValue_ObjAddUint64(e, "virt_start", p->virt_start);
    (void)JsValue_ObjAddUint32(e, "page_size", p->page_size);
    (void)JsValue_ObjAddUint8(e, "is_reverse", p->is_reverse);
    addId(e, "_aid_tcs_id.num", "_aid_tcs_id.type", p->_aid_tcs_id);
}

void readAddressSpace(const JsValue* e, TraceAddressSpaceInfo* as)
{
    readId(e, "_aid_tcs_id.num", "_aid_tcs_id.type", &as->_aid_tcs_id);
    (void)JsValue_ObjGetUint32(e, "hw_pid", &as->hw_pid);
    readStr(e, "name", &as->name);
    readStr(e, "host_exec_name", &as->host_exec_name);
    readBool(e, "is_virtual", &as->is_virtual);
    (void)JsValue_ObjGetInt32(e, "flags", &as->flags);
    int32_t n = 0;
    const JsValue* arr = getArray(e, "mem_range_info", &n);
    // mem_range_info is replaced only when the member is an array; the other fields above are read
    // regardless.
    if (!arr) return;
    delete[] as->mem_range_info;
    as->mem_range_info = nullptr;
    as->num_mem_ranges = 0;
    as->mem_range_capacity = 0;
    if (n == 0) return;
    as->mem_range_info = new TraceMemRange[static_cast<size_t>(n)];
    as->num_mem_ranges = n;
    // The range array is exactly full, so the next addMemRanges reallocates.
    as->mem_range_capacity = n;
    for (int32_t i = 0; i < n; ++i)
        if (const JsValue* r = element(arr, i)) (void)TraceMemRange_FromJSON(r, &as->mem_range_info[i]);
}

void writeAddressSpace(JsValue* e, const TraceAddressSpaceInfo* as)
{
    addId(e, "_aid_tcs_id.num", "_aid_tcs_id.type", as->_aid_tcs_id);
    (void)JsValue_ObjAddUint32(e, "hw_pid", as->hw_pid);
    addStr(e, "name", as->name);
    addStr(e, "host_exec_name", as->host_exec_name);
    (void)JsValue_ObjAddBool(e, "is_virtual", as->is_virtual ? 1 : 0);
    (void)JsValue_ObjAddInt32(e, "flags", as->flags);
    JsValue* arr = JsValue_NewArray();
    for (int32_t i = 0; as->mem_range_info && i < as->num_mem_ranges; ++i) {
        JsValue* r = TraceMemRange_ToJSON(&as->mem_range_info[i]);
        if (!JsValue_ArrAdd(arr, r)) JsValue_Free(r);
    }
    if (!JsValue_ObjAdd(e, "mem_range_info", arr)) JsValue_Free(arr);
}

}  // namespace

bool TraceMemRange_FromJSON(const JsValue* obj, TraceMemRange* range)
{
    // The range is not reset: missing keys keep their prior values. Only file_offset_64 of the two
    // offsets is carried in the JSON form.
    if (!obj || obj->kind != JS_OBJECT || !range) return false;
    (void)JsValue_ObjGetUint64(obj, "addr", &range->addr);
    (void)JsValue_ObjGetUint64(obj, "size", &range->size);
    (void)JsValue_ObjGetUint32(obj, "flags", &range->flags);
    (void)JsValue_ObjGetUint64(obj, "file_offset_64", &range->file_offset_64);
    readStr(obj, "host_exec_name", &range->host_exec_name);
    return true;
}

JsValue* TraceMemRange_ToJSON(const TraceMemRange* range)
{
    JsValue* obj = JsValue_NewObject();
    (void)JsValue_ObjAddUint64(obj, "addr", range->addr);
    (void)JsValue_ObjAddUint64(obj, "size", range->size);
    (void)JsValue_ObjAddUint32(obj, "flags", range->flags);
    (void)JsValue_ObjAddUint64(obj, "file_offset_64", range->file_offset_64);
    addStr(obj, "host_exec_name", range->host_exec_name);
    return obj;
}

bool TraceTaskInfo_FromJSON(const JsValue* obj, TraceTaskInfo* task)
{
    if (!obj || obj->kind != JS_OBJECT || !task) return false;
    // lifeCycle and deadInLifeCycle are not part of the JSON form and keep their values.
    readId(obj, "_aid_tcs_id.num", "_aid_tcs_id.type", &task->_aid_tcs_id);
    readId(obj, "_tid_tcs_id.num", "_tid_tcs_id.type", &task->_tid_tcs_id);
    readStr(obj, "name", &task->name);
    return true;
}

JsValue* TraceTaskInfo_ToJSON(const TraceTaskInfo* task)
{
    JsValue* obj = JsValue_NewObject();
    addId(obj, "_aid_tcs_id.num", "_aid_tcs_id.type", task->_aid_tcs_id);
    addId(obj, "_tid_tcs_id.num", "_tid_tcs_id.type", task->_tid_tcs_id);
    addStr(obj, "name", task->name);
    return obj;
}

bool TraceAppInfo_FromJSON(const JsValue* obj, TraceAppInfo* info)
{
    if (!info) return false;
    // Clearing comes before the input check, so a null or non-object input leaves info empty and
    // returns false.
    info->clear();
    if (!obj || obj->kind != JS_OBJECT) return false;
    (void)JsValue_ObjGetUint64(obj, "aid_write_address", &info->aid_write_address);
    (void)JsValue_ObjGetUint64(obj, "tid_write_address", &info->tid_write_address);
    // Each list is replaced only if its member is an array, which after clear() leaves absent
    // lists empty.
    readList(obj, "pv_map", &info->pv_map, &info->num_map_items, readPvItem);
    readList(obj, "task_info", &info->task_info, &info->num_tasks,
             [](const JsValue* e, TraceTaskInfo* t) { (void)TraceTaskInfo_FromJSON(e, t); });
    readList(obj, "as_info", &info->as_info, &info->num_address_spaces, readAddressSpace);
    readList(obj, "exceptions", &info->exceptions, &info->num_exceptions,
             [](const JsValue* e, TraceExceptionInfo* x) {
                 (void)JsValue_ObjGetUint64(e, "address", &x->address);
                 (void)JsValue_ObjGetInt32(e, "event", &x->event);
             });
    readBool(obj, "trace_taskcontext_instrumentation", &info->trace_taskcontext_instrumentation);
    readList(obj, "osa_commands", &info->osa_commands, &info->num_osa_commands,
             [](const JsValue* e, TraceOSACommand* c) {
                 readStr(e, "command", &c->command);
                 readStr(e, "response", &c->response);
             });
    readList(obj, "registers", &info->registers, &info->num_registers,
             [](const JsValue* e, TraceRegisterValue* r) {
                 (void)JsValue_ObjGetInt32(e, "regnum", &r->regnum);
                 (void)JsValue_ObjGetUint32(e, "value", &r->value);
             });
    (void)JsValue_ObjGetUint64(obj, "first_kernel_address", &info->first_kernel_address);
    return true;
}

JsValue* TraceAppInfo_ToJSON(const TraceAppInfo* info)
{
    JsValue* obj = JsValue_NewObject();
    (void)JsValue_ObjAddUint64(obj, "aid_write_address", info->aid_write_address);
    (void)JsValue_ObjAddUint64(obj, "tid_write_address", info->tid_write_address);
    addList(obj, "pv_map", info->pv_map, info->num_map_items, writePvItem);
    JsValue* tasks = JsValue_NewArray();
    // Tasks are written through TraceTaskInfo_ToJSON, so their life-cycle fields do not appear in
    // the output.
    for (int32_t i = 0; info->task_info && i < info->num_tasks; ++i) {
        JsValue* t = TraceTaskInfo_ToJSON(&info->task_info[i]);
        if (!JsValue_ArrAdd(tasks, t)) JsValue_Free(t);
    }
    if (!JsValue_ObjAdd(obj, "task_info", tasks)) JsValue_Free(tasks);
    addList(obj, "as_info", info->as_info, info->num_address_spaces, writeAddressSpace);
    addList(obj, "exceptions", info->exceptions, info->num_exceptions,
            [](JsValue* e, const TraceExceptionInfo* x) {
                (void)JsValue_ObjAddUint64(e, "address", x->address);
                (void)JsValue_ObjAddInt32(e, "event", x->event);
            });
    (void)JsValue_ObjAddBool(obj, "trace_taskcontext_instrumentation",
                             info->trace_taskcontext_instrumentation ? 1 : 0);
    addList(obj, "osa_commands", info->osa_commands, info->num_osa_commands,
            [](JsValue* e, const TraceOSACommand* c) {
                addStr(e, "command", c->command);
                addStr(e, "response", c->response);
            });
    addList(obj, "registers", info->registers, info->num_registers,
            [](JsValue* e, const TraceRegisterValue* r) {
                (void)JsValue_ObjAddInt32(e, "regnum", r->regnum);
                (void)JsValue_ObjAddUint32(e, "value", r->value);
            });
    (void)JsValue_ObjAddUint64(obj, "first_kernel_address", info->first_kernel_address);
    return obj;
}

// ---------------------------------------------------------------------------
// Operations over whole lists

namespace {

bool isKernelSpace(const TraceAddressSpaceInfo& as)
{
    // This is the same supervisor test that findSupervisor and isSupervisorAid use.
    return !as.is_virtual || as._aid_tcs_id == TCS_ID_KernelAddressSpace;
}

// Keeps the elements for which keep() is true, in order.
template <class T, class Keep>
void filterArray(T*& array, int32_t& count, Keep keep)
{
    // The first pass records each decision, so keep runs exactly once per element.
    std::vector<bool> keeps(static_cast<size_t>(count));
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        keeps[static_cast<size_t>(i)] = keep(array[i]);
        if (keeps[static_cast<size_t>(i)]) ++kept;
    }
    // When nothing is removed the array stays untouched and nothing is allocated.
    if (kept == count) return;
    T* out = kept ? new T[static_cast<size_t>(kept)] : nullptr;
    int32_t j = 0;
    for (int32_t i = 0; i < count; ++i)
        if (keeps[static_cast<size_t>(i)]) out[j++] = array[i];
    delete[] array;
    array = out;
    count = kept;
}

// The elements of `front` followed by those of `back`.
template <class T>
void prependArray(T*& array, int32_t& count, const T* front, int32_t n)
{
    if (!front || n <= 0) return;
    // The combined array is allocated even when the current count is 0.
    T* out = new T[static_cast<size_t>(count) + static_cast<size_t>(n)];
    for (int32_t i = 0; i < n; ++i) out[i] = front[i];
    for (int32_t i = 0; i < count; ++i) out[n + i] = array[i];
    delete[] array;
    array = out;
    count += n;
}

// An existing file that is not a directory.
bool fileExists(const char* path)
{
    // A null or empty path, a missing path and a directory all count as absent.
    return path && path[0] && gen_exists_quiet(path) && !gen_isdir(path);
}

}  // namespace

void TraceAppInfo::mapExecutablePaths(const TracePathMap* map)
{
    auto remap = [map](char*& name) {
        char* mapped = nullptr;
        // Only names the map matches by prefix change; the old name is freed and the mapped one
        // taken over.
        if (name && map_path_by_prefix(map, name, &mapped)) {
            gen_free_hook(name);
            name = mapped;
        }
    };
    for (int32_t i = 0; i < num_address_spaces; ++i) {
        remap(as_info[i].host_exec_name);
        for (int32_t r = 0; r < as_info[i].num_mem_ranges; ++r)
            remap(as_info[i].mem_range_info[r].host_exec_name);
    }
}

char* TraceAppInfo::mapExecutablePaths(const char* directory)
{
    StringBuffer missing;
    const TraceAddressSpaceInfo* supervisor = findSupervisor();
    // Resolves one name in place; false when it is still missing.
    auto resolve = [directory](char*& name, bool may_take_directory) {
        // A null or empty name counts as found and is never reported.
        if (!name || !name[0]) return true;
        // The file of the same base name inside the directory is tried first. Next, the existing
        // path if it exists. Last, if allowed, the directory path itself when it is a file.
        char* candidate = gen_path_join(directory, gen_basename(name));
        if (fileExists(candidate)) {
            gen_free_hook(name);
            name = candidate;
            return true;
        }
        gen_free_hook(candidate);
        if (fileExists(name)) return true;
        if (may_take_directory && fileExists(directory)) {
            name = gen_strdup_free(name, directory);
            return true;
        }
        return false;
    };
    auto report = [&missing, directory](const char* name) {
        missing.appendString("Cannot find '");
        missing.appendString(name);
        missing.appendString("' in directory '");
        missing.appendString(directory);
        missing.appendString("'\n");
    };
    for (int32_t i = 0; i < num_address_spaces; ++i) {
        TraceAddressSpaceInfo& as = as_info[i];
        const bool is_supervisor = &as == supervisor;
        // The supervisor's name is copied before resolve can rewrite it. A range naming the same
        // original file may then also take the directory path.
        char* original = gen_strdup(as.host_exec_name);
        if (!resolve(as.host_exec_name, is_supervisor)) report(as.host_exec_name);
        for (int32_t r = 0; r < as.num_mem_ranges; ++r) {
            char*& name = as.mem_range_info[r].host_exec_name;
            const bool same_file = original && name && strcmp(original, name) == 0;
            if (!resolve(name, is_supervisor && same_file)) report(name);
        }
        gen_free_hook(original);
    }
    // Null means every file was found; otherwise the caller owns the detached report text.
    return missing.length() > 0 ? missing.detach() : nullptr;
}

void TraceAppInfo::removeSuperseded(const TraceAppInfo& newer)
{
    // Tasks whose TID also exists in newer are removed. A warning is issued when the two entries
    // differ.
    filterArray(task_info, num_tasks, [&newer](const TraceTaskInfo& t) {
        const TraceTaskInfo* other = newer.findTask(t._tid_tcs_id);
        if (!other) return true;
        if (*other != t)
            gen_warning("Task \"%s\" has same TID as previously traced task \"%s\".\n", t.name ? t.name : "",
                        other->name ? other->name : "");
        return false;
    });
    // The task array may have been replaced, so the index is dropped.
    forgetTaskIndex();
    const TraceAddressSpaceInfo* newer_supervisor = newer.findSupervisor();
    filterArray(as_info, num_address_spaces, [&newer, newer_supervisor](const TraceAddressSpaceInfo& as) {
        const uint64_t aid = as._aid_tcs_id.getId();
        const TraceAddressSpaceInfo* other = nullptr;
        for (int32_t i = 0; i < newer.num_address_spaces && !other; ++i)
            if (newer.as_info[i]._aid_tcs_id.getId() == aid) other = &newer.as_info[i];
        // A kernel space is matched to newer's supervisor whatever its AID, so any kernel space
        // goes whenever newer has a supervisor.
        if (isKernelSpace(as) && newer_supervisor) other = newer_supervisor;
        if (!other) return true;
        const bool own_kernel = isKernelSpace(as);
        const bool other_kernel = isKernelSpace(*other);
        // A space that changed between kernel and user is warned about. User spaces also warn when
        // the hardware PID or name differ. Every matched space is removed either way.
        if (own_kernel != other_kernel)
            gen_warning("AID: 0x%I64x %s", aid,
                        other_kernel ? "is the kernel AID, but was previously a user space AID"
                                     : "is a user space AID, but was previously the kernel AID");
        else if (!own_kernel && (other->hw_pid != as.hw_pid || gen_strcmp(other->name, as.name) != 0))
            gen_warning("AddressSpace \"%s\" has same AID as previously traced AddressSpace \"%s\".\n",
                        other->name ? other->name : "", as.name ? as.name : "");
        return false;
    });
}

bool TraceAppInfo::updateFrom(const TraceAppInfo& newer)
{
    bool changed = false;
    const TraceAddressSpaceInfo* newer_supervisor = newer.findSupervisor();
    TraceAddressSpaceInfo* last_kernel = nullptr;
    for (int32_t i = 0; i < num_address_spaces; ++i)
        if (isKernelSpace(as_info[i])) last_kernel = &as_info[i];
    // The last kernel space still carrying AID 0 takes newer's non-zero supervisor AID and name,
    // and tasks with AID 0 move to that AID.
    if (last_kernel && newer_supervisor && last_kernel->_aid_tcs_id.getId() == 0 &&
        newer_supervisor->_aid_tcs_id.getId() != 0) {
        last_kernel->_aid_tcs_id = newer_supervisor->_aid_tcs_id;
        last_kernel->name = gen_strdup_free(last_kernel->name, newer_supervisor->name);
        for (int32_t t = 0; t < num_tasks; ++t)
            if (task_info[t]._aid_tcs_id.getId() == 0)
                task_info[t]._aid_tcs_id = newer_supervisor->_aid_tcs_id;
        changed = true;
    }
    for (int32_t i = 0; i < num_address_spaces; ++i) {
        TraceAddressSpaceInfo& as = as_info[i];
        if (isKernelSpace(as)) continue;
        const TraceAddressSpaceInfo* other = nullptr;
        for (int32_t j = 0; j < newer.num_address_spaces && !other; ++j)
            if (newer.as_info[j]._aid_tcs_id.getId() == as._aid_tcs_id.getId()) other = &newer.as_info[j];
        if (!other) continue;
        // Conflicting non-zero hardware PIDs keep the spaces apart. A zero PID adopts newer's,
        // without counting as a change.
        if (as.hw_pid != 0 && other->hw_pid != 0 && as.hw_pid != other->hw_pid) continue;
        if (as.hw_pid == 0) as.hw_pid = other->hw_pid;
        // A different name under the same AID is reported and adopted.
        if (!gen_strequal(as.name, other->name)) {
            gen_info(
                "AddressSpace \"%s\" has same AddressSpace ID as previously traced AddressSpace "
                "\"%s\".\nAssuming "
                "they are the same AddressSpace with a new name",
                other->name ? other->name : "", as.name ? as.name : "");
            as.name = gen_strdup_free(as.name, other->name);
            changed = true;
        }
    }
    for (int32_t t = 0; t < num_tasks; ++t) {
        TraceTaskInfo& task = task_info[t];
        const TraceTaskInfo* other = newer.findTask(task._tid_tcs_id);
        // A task alive in newer is marked alive in newer's cycle and adopts its name. A task
        // missing from newer, or dead there, is marked dead in its own cycle; the kernel task is
        // exempt.
        if (other && !other->deadInLifeCycle) {
            task.markAlive(other->lifeCycle);
            if (gen_strcmp(task.name, other->name) != 0) {
                task.name = gen_strdup_free(task.name, other->name);
                changed = true;
            }
        } else if (task._tid_tcs_id != TCS_ID_KernelTask) {
            // Only a task that was not already dead counts as a change; markDead with its own
            // cycle always sets the flag.
            if (!task.deadInLifeCycle) changed = true;
            task.markDead(task.lifeCycle);
        }
    }
    return changed;
}

void TraceAppInfo::removeExecutables(const char* const* files, int32_t count)
{
    if (!files || count <= 0) return;
    auto listed = [files, count](const char* exe) {
        for (int32_t i = 0; exe && i < count; ++i)
            if (files[i] && gen_samefile(exe, files[i])) return true;
        return false;
    };
    for (int32_t i = 0; i < num_address_spaces; ++i) {
        if (!listed(as_info[i].host_exec_name)) continue;
        const TCS_ID aid = as_info[i]._aid_tcs_id;
        // The tasks of each listed space are removed by AID before the spaces themselves are
        // filtered out.
        filterArray(task_info, num_tasks, [&aid](const TraceTaskInfo& t) { return t._aid_tcs_id != aid; });
        forgetTaskIndex();
    }
    filterArray(as_info, num_address_spaces,
                [&listed](const TraceAddressSpaceInfo& as) { return !listed(as.host_exec_name); });
}

void TraceAppInfo::merge(const TraceAppInfo& other)
{
    if (this == &other) return;
    // The other's tasks and spaces go in front, so first-match lookups such as findTask and
    // findSupervisor prefer them.
    prependArray(task_info, num_tasks, other.task_info, other.num_tasks);
    forgetTaskIndex();
    prependArray(as_info, num_address_spaces, other.as_info, other.num_address_spaces);

    // Existing map items are kept. An incoming item is added only if it overlaps no existing item
    // of the same AID; the ranges are half-open, so [0x1000, 0x2000) and [0x2000, 0x3000) do not
    // clash.
    std::vector<TracePvMapItem> items(pv_map, pv_map + num_map_items);
    auto overlaps = [](const TracePvMapItem& a, const TracePvMapItem& b) {
        return a._aid_tcs_id == b._aid_tcs_id && a.virt_start < b.virt_start + b.region_size &&
               b.virt_start < a.virt_start + a.region_size;
    };
    for (int32_t i = 0; i < other.num_map_items; ++i) {
        bool clash = false;
        // Incoming items are checked only against this info's original items, not against other
        // incoming items already accepted.
        for (int32_t j = 0; j < num_map_items && !clash; ++j) clash = overlaps(other.pv_map[i], pv_map[j]);
        if (!clash) items.push_back(other.pv_map[i]);
    }
    // Items are ordered by AID type, then AID number, then virtual start. stable_sort keeps
    // existing items ahead of incoming ones with equal keys.
    std::stable_sort(items.begin(), items.end(), [](const TracePvMapItem& a, const TracePvMapItem& b) {
        if (a._aid_tcs_id.getType() != b._aid_tcs_id.getType())
            return a._aid_tcs_id.getType() < b._aid_tcs_id.getType();
        if (a._aid_tcs_id.getId() != b._aid_tcs_id.getId())
            return a._aid_tcs_id.getId() < b._aid_tcs_id.getId();
        return a.virt_start < b.virt_start;
    });
    delete[] pv_map;
    pv_map = items.empty() ? nullptr : new TracePvMapItem[items.size()];
    for (size_t i = 0; i < items.size(); ++i) pv_map[i] = items[i];
    num_map_items = static_cast<int32_t>(items.size());
}
