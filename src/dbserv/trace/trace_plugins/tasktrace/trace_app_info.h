// The decoder's picture of the traced application: address spaces with
// their memory ranges and executables, the tasks that run in them, the
// virtual-to-physical map, where the kernel writes the current address-space
// and task ids, the exception vectors, the answers to operating-system
// awareness commands and a few register values.
//
// Identifiers are TCS_ID values: address spaces of entity type 8, tasks of
// entity type 9. AID 0 is the kernel address space, TID 0xFFFFFFFF means no
// known task (and is the wildcard when tasks are compared), TID 0xFFFFFFFE
// is the system task. Every list is a counted array owned by its holder;
// copies are deep.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "shared/gen_gadr.h"
#include "tcserv/tcs_entity.h"

struct JsValue;
class TracePathMap;
class TaskInfoReadStream;
class TaskInfoWriteStream;

// Flag of a memory range whose bytes are code that can be read from its
// executable.
constexpr uint32_t TRACE_MEM_RANGE_CODE = 0x4;

// One virtual-to-physical region.
struct TracePvMapItem {
    uint32_t region_size = 0;
    uint64_t phys_start = 0;
    uint64_t virt_start = 0;
    uint32_t page_size = 0;
    uint8_t is_reverse = 0;  // kept as it arrived
    TCS_ID _aid_tcs_id{TSP_AID_Kernel, TCS_ENTITY_ADDRESS_SPACE};
};

class TraceTaskInfo {
public:
    TraceTaskInfo() = default;
    TraceTaskInfo(const TraceTaskInfo& other);
    TraceTaskInfo& operator=(const TraceTaskInfo& other);
    ~TraceTaskInfo();

    // Stores the ids (AID as entity type 8, TID as type 9), the life cycle
    // and the dead flag. An empty or null name becomes "Task 0x<tid>", or
    // "Unnamed Task" for TID 0xFFFFFFFF.
    void set(uint64_t aid, uint64_t tid, uint32_t life_cycle, const char* task_name, uint32_t dead);
    void set(const TCS_ID& aid, const TCS_ID& tid, uint32_t life_cycle, const char* task_name, uint32_t dead);
    void markAlive(uint32_t life_cycle);
    void markDead(uint32_t life_cycle);

    // Ids, life cycle and dead flag equal; names equal ignoring ASCII case.
    bool operator==(const TraceTaskInfo& other) const;
    bool operator!=(const TraceTaskInfo& other) const { return !(*this == other); }

    TCS_ID _aid_tcs_id{TSP_AID_Kernel, TCS_ENTITY_ADDRESS_SPACE};
    TCS_ID _tid_tcs_id{0u, TCS_ENTITY_THREAD};
    char* name = nullptr;  // owned
    uint32_t lifeCycle = 0;
    uint32_t deadInLifeCycle = 0;
};

// One memory range of an address space.
struct TraceMemRange {
    TraceMemRange() = default;
    TraceMemRange(const TraceMemRange& other);
    TraceMemRange& operator=(const TraceMemRange& other);
    ~TraceMemRange();

    // Whether the address lies in [addr, addr + size) (no wrap).
    bool contains(uint64_t a) const { return a >= addr && a - addr < size; }

    uint64_t addr = 0;
    uint64_t size = 0;
    uint32_t flags = 0;
    uint32_t file_offset = 0;  // the old 32-bit form, kept as it arrives
    uint64_t file_offset_64 = 0;
    char* host_exec_name = nullptr;  // owned
};

struct TraceHiddenRange {
    uint64_t start = 0;
    uint64_t end = 0;  // excluded
};

struct TraceEventAddr {
    uint64_t address = 0;
    struct {
        uint16_t type = 0;
        uint16_t subtype = 0;
    } event;
};

struct TraceRelocInfo {
    gadr text;
    gadr data;
    gadr bss;
    gadr rodata;
    gadr extra;
};

class TraceAddressSpaceInfo {
public:
    TraceAddressSpaceInfo();
    TraceAddressSpaceInfo(const TraceAddressSpaceInfo& other);
    TraceAddressSpaceInfo& operator=(const TraceAddressSpaceInfo& other);
    ~TraceAddressSpaceInfo();

    // Empties the lists and strings (the id and plain fields stay).
    void clear();

    // The first range with addr <= address < addr + size, or null.
    const TraceMemRange* findMemRange(uint64_t address) const;
    // The same among the ranges that have every given flag bit.
    const TraceMemRange* findMemRangeWithFlags(uint64_t address, uint32_t flag_bits) const;
    // Appends copies of n ranges. The capacity doubles (at most to 2^31 - 1),
    // and grows at least to what is needed. False (nothing changed) for n of
    // 0 or below, a null array, or a size beyond 2^31 - 1.
    [[nodiscard]] bool addMemRanges(const TraceMemRange* ranges, int32_t n);
    bool isHiddenAddress(uint64_t address) const;

    TCS_ID _aid_tcs_id{TSP_AID_Kernel, TCS_ENTITY_ADDRESS_SPACE};
    uint32_t hw_pid = 0;
    char* name = nullptr;            // owned
    char* host_exec_name = nullptr;  // owned
    bool is_virtual = false;
    int32_t flags = 0;
    int32_t num_mem_ranges = 0;
    TraceMemRange* mem_range_info = nullptr;  // owned, mem_range_capacity entries
    int32_t mem_range_capacity = 0;
    int32_t num_hidden_ranges = 0;
    TraceHiddenRange* hidden_ranges = nullptr;  // owned
    int32_t num_event_addrs = 0;
    TraceEventAddr* event_addrs = nullptr;  // owned
    bool has_reloc_info = false;
    TraceRelocInfo reloc_info;  // every address all ones in a new record

private:
    void copyFrom(const TraceAddressSpaceInfo& other);
};

struct TraceExceptionInfo {
    uint64_t address = 0;
    int32_t event = 0;
};

struct TraceOSACommand {
    TraceOSACommand() = default;
    TraceOSACommand(const TraceOSACommand& other);
    TraceOSACommand& operator=(const TraceOSACommand& other);
    ~TraceOSACommand();

    char* command = nullptr;   // owned
    char* response = nullptr;  // owned
};

struct TraceRegisterValue {
    int32_t regnum = 0;
    uint32_t value = 0;
};

// The look-ups the plug-in core makes while it adds task packets are
// virtual, so that its tests can stand in a picture of their own.
class TraceAppInfo {
public:
    TraceAppInfo() = default;
    TraceAppInfo(const TraceAppInfo& other);
    // Deep copy; assigning an object to itself changes nothing.
    TraceAppInfo& operator=(const TraceAppInfo& other);
    virtual ~TraceAppInfo();

    // Frees and empties every list; the two write addresses, the
    // instrumentation flag and first_kernel_address stay.
    void clear();

    // ---- Look-ups (the first match in list order wins; all but findTask
    // scan the list) --------------------------------------------------------

    // The first address space that is not virtual or whose AID is the
    // kernel's; null when there is none.
    virtual const TraceAddressSpaceInfo* findSupervisor() const;
    // The first address space with that AID number; for 0 also the first
    // one that is not virtual, whichever comes first.
    virtual const TraceAddressSpaceInfo* findAddressSpaceById(uint64_t aid) const;
    TraceAddressSpaceInfo* findAddressSpaceById(uint64_t aid);
    // The AID of the first address space with that hardware pid.
    [[nodiscard]] virtual bool findAddressSpaceByHwPid(uint32_t hw_pid, TCS_ID* aid) const;
    // The address space of the task with that TID; null when no such task.
    const TraceAddressSpaceInfo* findAddressSpaceOfTask(const TCS_ID& tid) const;
    // Whether the first address space with that AID number is the kernel's
    // or not virtual; false when there is none.
    bool isSupervisorAid(uint64_t aid) const;
    // The first task with that TID, through an index of the tasks by TID
    // (see TaskIndex below).
    virtual const TraceTaskInfo* findTask(const TCS_ID& tid) const;
    // The TID of the one task with (TID & mask) == (value & mask); 0xFFFFFFFF
    // when none or more than one matches.
    uint32_t findTidByMaskedValue(uint32_t value, uint32_t mask) const;
    // Whether (AID a, TID a) and (AID b, TID b) denote the same task (AID 0,
    // the kernel, matches the supervisor's AID; TID 0xFFFFFFFF matches any).
    virtual bool isSameTask(uint64_t aid_a, const TCS_ID& tid_a, uint64_t aid_b, const TCS_ID& tid_b) const;
    // Translates through the first linear region of that address space that
    // holds the address.
    [[nodiscard]] virtual bool virtToPhys(uint64_t address, const TCS_ID& aid, uint64_t* physical) const;

    // The AID of the first task whose TID matches in its low 32 bits.
    [[nodiscard]] bool findAidOfTid(uint64_t tid, TCS_ID* aid) const;
    // The AID number of the task, or 0xFFFFFFFF when unknown.
    uint64_t getAidOfTask(const TCS_ID& tid) const;
    const TraceTaskInfo* findTaskByAid(uint64_t aid) const;
    [[nodiscard]] bool getRegisterValue(int32_t regnum, uint32_t* value) const;
    // More than one address space, or at least one task.
    bool hasTaskInfo() const;
    // The same tasks in the same order.
    bool sameTasks(const TraceAppInfo& other) const;
    // Whether the address lies in a hidden range of that address space.
    bool isHiddenAddress(uint64_t address, uint64_t aid) const;

    // The lists one element at a time (null or false past the end).
    virtual uint32_t addressSpaceCount() const;
    virtual const TraceAddressSpaceInfo* addressSpaceAt(uint32_t index) const;
    virtual uint32_t taskCount() const;
    [[nodiscard]] virtual bool taskIdAt(uint32_t index, uint64_t* tid) const;
    virtual uint32_t osaCommandCount() const;
    [[nodiscard]] virtual bool osaCommandAt(uint32_t index, const char** command,
                                            const char** response) const;

    // ---- Changes --------------------------------------------------------

    // Appends a copy of the task. The array's room doubles when it is full.
    void appendTask(const TraceTaskInfo& task);

    // Rewrites every executable name (of address spaces and memory ranges)
    // through the first matching prefix pair.
    void mapExecutablePaths(const TracePathMap* map);
    // Takes each executable from the directory when a file of its base name
    // is there. When neither that file nor the name exists, the supervisor
    // address space (and its ranges of the same file) takes `directory`
    // itself when that is an existing file. Returns a new text with one line
    // "Cannot find '<name>' in directory '<directory>'" per name still
    // missing, or null when none is.
    char* mapExecutablePaths(const char* directory);
    // Drops the tasks and address spaces that the newer object also has
    // (user address spaces by AID number, kernel ones by the newer
    // supervisor), warning where the two records disagree.
    void removeSuperseded(const TraceAppInfo& newer);
    // Takes what the newer object says about the same tasks and address
    // spaces (kernel AID, names, hardware pids, life cycles); tasks it lacks
    // die. True when a supervisor AID, a task or a name changed.
    bool updateFrom(const TraceAppInfo& newer);
    // Removes the address spaces whose executable is one of the files, and
    // their tasks.
    void removeExecutables(const char* const* files, int32_t count);
    // Puts the other object's tasks and address spaces in front of these and
    // adds its virtual-to-physical regions that overlap none of the same AID,
    // keeping the regions grouped by AID and ordered by virtual start.
    void merge(const TraceAppInfo& other);

    // ---- The task-information file (trace_task_info_file.h) ------------

    // Writes the file (version 6); false when a write fell short.
    [[nodiscard]] bool writeTaskInfoFile(TaskInfoWriteStream* stream) const;
    // Clears the object and reads a file of version 0 to 6, swapping every
    // field when asked; old_record_version is assumed for address-space
    // records without the magic. False for a cut-off file, a count larger
    // than the bytes left, or an unknown version.
    [[nodiscard]] bool readTaskInfoFile(TaskInfoReadStream* stream, bool swap, uint16_t old_record_version);

    uint64_t aid_write_address = 0;
    uint64_t tid_write_address = 0;
    int32_t num_map_items = 0;
    TracePvMapItem* pv_map = nullptr;
    int32_t num_tasks = 0;
    TraceTaskInfo* task_info = nullptr;
    int32_t num_address_spaces = 0;
    TraceAddressSpaceInfo* as_info = nullptr;
    int32_t num_exceptions = 0;
    TraceExceptionInfo* exceptions = nullptr;
    bool trace_taskcontext_instrumentation = false;
    int32_t num_osa_commands = 0;
    TraceOSACommand* osa_commands = nullptr;
    int32_t num_registers = 0;
    TraceRegisterValue* registers = nullptr;
    uint64_t first_kernel_address = 0;

private:
    struct TidHash {
        size_t operator()(const TCS_ID& tid) const;
    };
    // What appendTask and findTask know of the task array: the array they
    // last saw, its room (more than its count only when appendTask made it)
    // and the position of the first task of each TID among its first
    // `indexed` tasks; tasks appended later are indexed at the next
    // look-up. Trusted only while task_info is that array and holds at least
    // `indexed` tasks: every member that frees the array forgets it, so a
    // new array at the same address is never taken for it. A TID written
    // into a task of the array in place is not seen.
    struct TaskIndex {
        const TraceTaskInfo* array = nullptr;
        int32_t capacity = 0;
        int32_t indexed = 0;
        std::unordered_map<TCS_ID, int32_t, TidHash> first;
    };
    void forgetTaskIndex() const;
    // The index brought up to the current task array.
    TaskIndex& taskIndex() const;

    mutable TaskIndex task_index_;
};

// ---- JSON forms --------------------------------------------------------
// Each list is an array of objects whose length gives the count; a TCS_ID is
// two members, "<name>.num" and "<name>.type". Members that are absent or of
// another kind leave their fields as they were. Life cycles, hidden ranges,
// event addresses and relocation blocks are not carried.

// Clears the record, then reads the object; false when it is not an object.
[[nodiscard]] bool TraceAppInfo_FromJSON(const JsValue* obj, TraceAppInfo* info);
JsValue* TraceAppInfo_ToJSON(const TraceAppInfo* info);
[[nodiscard]] bool TraceTaskInfo_FromJSON(const JsValue* obj, TraceTaskInfo* task);
JsValue* TraceTaskInfo_ToJSON(const TraceTaskInfo* task);
[[nodiscard]] bool TraceMemRange_FromJSON(const JsValue* obj, TraceMemRange* range);
JsValue* TraceMemRange_ToJSON(const TraceMemRange* range);
