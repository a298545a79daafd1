// TCS_ID: the identifier of one entity of the debugger's world (debugger,
// target connection, board, memory, CPU, application, address space,
// thread, group). A small value type, compared for equality and ordered for
// use as a map key; it travels in messages as four 32-bit words.
//
// TCS_ENTITY: the record describing one entity (its identifier, its parent
// and named attributes of five value kinds), entity arrays, the entity
// store that keeps the current state and reduces batches of updates, the
// identifier collections, target status names, type ownership and the
// entity text form. The attribute-name vocabulary is in tcs_entity_names.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <type_traits>
#include <vector>

#include "shared/libcxxutil/ut_list.h"
#include "shared/libcxxutil/ut_string.h"

class ByteBuffer;
class StringBuffer;

enum TCS_ENTITY_TYPE : uint32_t {
    TCS_ENTITY_INVALID = 0,
    TCS_ENTITY_DEBUGGER = 1,
    TCS_ENTITY_REMOTE = 2,
    TCS_ENTITY_CLUSTER = 3,
    TCS_ENTITY_BOARD = 4,
    TCS_ENTITY_MEMORY = 5,
    TCS_ENTITY_CPU = 6,
    TCS_ENTITY_APPLICATION = 7,
    TCS_ENTITY_ADDRESS_SPACE = 8,
    TCS_ENTITY_THREAD = 9,
    TCS_ENTITY_GROUP = 10,
    TCS_ENTITY_MAX = 11,  // the first value that is no type
};

// The display name of a type ("INVALID", "Debugger", ..., "Group";
// "MAX/INVALID" for 11 and above).
const char* TCS_ENTITY_TYPE_name(uint32_t type);

// The kernel address space's number.
constexpr uint64_t TSP_AID_Kernel = 0;

class TCS_ID {
public:
    // The invalid identifier {0, INVALID, 0, clear}.
    constexpr TCS_ID() = default;
    // A 32-bit (or narrower) id is zero-extended. With hostOnly set while
    // host-only identifiers are not allowed, the warning "Attempting to
    // create a host only TCS_ID.\n" is issued and the flag set all the same.
    template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
    constexpr TCS_ID(T id, uint32_t type, int32_t uniquifier = 0, bool hostOnly = false)
        : id_(sizeof(T) <= 4 ? static_cast<uint64_t>(static_cast<uint32_t>(id)) : static_cast<uint64_t>(id)),
          type_(type),
          uniquifier_(uniquifier),
          hostOnly_(hostOnly)
    {
        if (hostOnly && !std::is_constant_evaluated()) warnHostOnly();
    }

    constexpr uint64_t getId() const { return id_; }
    constexpr uint32_t getType() const { return type_; }
    constexpr int32_t getUniquifier() const { return uniquifier_; }
    constexpr bool isHostOnly() const { return hostOnly_; }

    // Sets the host-only flag; host-only identifiers must be allowed (a
    // fatal assertion otherwise).
    void setHostOnly();
    // Allows host-only identifiers for the rest of the process.
    static void allowHostOnly();
    static bool isHostOnlyFlagAllowed();

    // Every identifier of type INVALID equals every other one; otherwise all
    // four fields decide.
    friend bool operator==(const TCS_ID& a, const TCS_ID& b);
    friend bool operator!=(const TCS_ID& a, const TCS_ID& b) { return !(a == b); }
    // Type (signed), id, uniquifier (signed), then the host flag (clear
    // first). INVALID identifiers are ordered by their fields too.
    friend bool operator<(const TCS_ID& a, const TCS_ID& b);

    // The four message words: id low, id high, type, uniquifier. A type of
    // 11 or more is read as INVALID after a warning; the host flag is never
    // sent (an error when it is set).
    void readSTP(ByteBuffer& message);
    void writeSTP(ByteBuffer& message) const;
    // Appends the log text: "(Root node/INVALID ENTITY)" or
    // "(0x%.8x[_%8x], <type>[, uniquifier: %d])".
    void toString(StringBuffer& log) const;

    static TCS_ID defaultValue() { return TCS_ID(); }
    // {n, type}, n counting from 1 per type.
    static TCS_ID nextUniqueId(uint32_t type);
    // {id, type, u, hostOnly}, u counting from 1 across the process.
    static TCS_ID withNextUniquifier(uint64_t id, uint32_t type, bool hostOnly);

    // Conversions between identifiers and process ids.
    static uint64_t pidToNum(uint32_t pid) { return pid; }
    static TCS_ID fromPid(uint32_t pid) { return TCS_ID(pid, TCS_ENTITY_THREAD); }
    // The pid of a thread identifier with uniquifier 0; 0 after a warning
    // otherwise.
    static uint32_t threadIdToPid(const TCS_ID& id);
    // A thread identifier gives its pid (through threadIdToPid), the invalid
    // identifier gives pid, any other 0 after a warning.
    static uint32_t pidFromId(uint32_t pid, const TCS_ID& id);
    // The same, taking a thread identifier's low 32 bits whatever its
    // uniquifier.
    static uint32_t pidFromIdAnyUniquifier(uint32_t pid, const TCS_ID& id);
    // A thread identifier unchanged; the invalid one gives fromPid(pid); any
    // other the invalid identifier after a warning.
    static TCS_ID threadIdFromPidOrId(uint32_t pid, const TCS_ID& id);
    // The invalid identifier gives thread zero; any other {id, Thread}.
    static TCS_ID toThreadId(const TCS_ID& id);

private:
    static void warnHostOnly();

    uint64_t id_ = 0;
    uint32_t type_ = TCS_ENTITY_INVALID;
    int32_t uniquifier_ = 0;
    bool hostOnly_ = false;
};

// Process-wide constants.
inline constexpr TCS_ID TCS_ID_Invalid{};
inline constexpr TCS_ID TCS_ID_ThreadZero{0u, TCS_ENTITY_THREAD};
inline constexpr TCS_ID TCS_ID_AnyTask{0xFFFFFFFFu, TCS_ENTITY_THREAD};
inline constexpr TCS_ID TCS_ID_KernelTask{0xFFFFFFFEu, TCS_ENTITY_THREAD};
inline constexpr TCS_ID TCS_ID_ReservedTask{0xFFFFFFFDu, TCS_ENTITY_THREAD};
inline constexpr TCS_ID TCS_ID_KernelAddressSpace{TSP_AID_Kernel, TCS_ENTITY_ADDRESS_SPACE};
inline constexpr TCS_ID TCS_ID_NoAddressSpace{0xFFFFFFFFu, TCS_ENTITY_ADDRESS_SPACE};

// ---------------------------------------------------------------------------
// Entity records

// One named attribute.
template <class V>
struct TCS_ENTITY_ITEM {
    UTString name;
    V value{};
};

// The attributes of one value kind: `count` items used of `slots` (the
// fields num_<kind>_items and <kind>_item_slots of the record). Slots grow
// 1, 2, 4, ...; names are unique within the kind and compared exactly.
template <class V>
class TCS_ENTITY_ITEMS {
public:
    using Item = TCS_ENTITY_ITEM<V>;

    TCS_ENTITY_ITEMS() = default;
    // A deep copy whose slots equal its count.
    TCS_ENTITY_ITEMS(const TCS_ENTITY_ITEMS& other);
    // The source's slots and a deep copy of its items.
    TCS_ENTITY_ITEMS& operator=(const TCS_ENTITY_ITEMS& other);
    TCS_ENTITY_ITEMS(TCS_ENTITY_ITEMS&& other) noexcept;
    TCS_ENTITY_ITEMS& operator=(TCS_ENTITY_ITEMS&& other) noexcept;
    ~TCS_ENTITY_ITEMS() = default;

    uint32_t count() const { return count_; }
    uint32_t slots() const { return slots_; }
    const Item& operator[](uint32_t i) const { return items_[i]; }
    // The item of that name (a null name is the empty one), or null.
    const Item* find(const char* name) const;
    // Replaces the value of the item of that name or appends a new item.
    void set(const char* name, const V& value);

private:
    std::unique_ptr<Item[]> items_;
    uint32_t count_ = 0;
    uint32_t slots_ = 0;
};

class TCS_ENTITY {
public:
    // Id and parent invalid, both flags clear, no items.
    TCS_ENTITY() = default;
    TCS_ENTITY(const TCS_ID& id, const TCS_ID& parent, bool partial, bool death);
    // Deep copies; a copy's slots equal its counts, an assigned entity takes
    // the source's slots.
    TCS_ENTITY(const TCS_ENTITY& other);
    TCS_ENTITY& operator=(const TCS_ENTITY& other);
    TCS_ENTITY(TCS_ENTITY&& other) noexcept = default;
    TCS_ENTITY& operator=(TCS_ENTITY&& other) noexcept = default;
    ~TCS_ENTITY() = default;

    const TCS_ID& getId() const { return id_; }
    const TCS_ID& getParent() const { return parent_; }
    uint32_t getEntityType() const { return id_.getType(); }
    bool isPartial() const { return partial_; }
    bool isDeath() const { return death_; }
    // The sum of the five counts.
    uint32_t itemCount() const;

    // Replace the value of the item of that name, or append an item with a
    // copy of the name (and of a text value); true.
    bool setBool(const char* name, bool value);
    bool setUint32(const char* name, uint32_t value);
    bool setUint64(const char* name, uint64_t value);
    bool setString(const char* name, const char* value);
    bool setTcsId(const char* name, const TCS_ID& value);

    // True and the value when the item exists. Otherwise false and, when out
    // is given, the first default for a partial entity and the second for a
    // full one.
    bool getBool(const char* name, bool* out, bool defaultPartial, bool defaultFull) const;
    bool getUint32(const char* name, uint32_t* out, uint32_t defaultPartial, uint32_t defaultFull) const;
    bool getUint64(const char* name, uint64_t* out, uint64_t defaultPartial, uint64_t defaultFull) const;
    bool getString(const char* name, UTString* out, const char* defaultPartial,
                   const char* defaultFull) const;
    bool getTcsId(const char* name, TCS_ID* out, const TCS_ID& defaultPartial,
                  const TCS_ID& defaultFull) const;

    // Ids, parents, death flags and the five counts equal, and every item of
    // this entity present in the other with an equal value (texts compared
    // with null as empty). The partial flag is not compared.
    friend bool operator==(const TCS_ENTITY& a, const TCS_ENTITY& b);
    friend bool operator!=(const TCS_ENTITY& a, const TCS_ENTITY& b) { return !(a == b); }

    // Takes the other's parent and sets every item of the other into this
    // one; the flags stay. A different id: the warning "Entity id mismatch
    // when merging from one entity into another." and false.
    bool mergeFrom(const TCS_ENTITY& other);

    const TCS_ENTITY_ITEMS<bool>& boolItems() const { return boolItems_; }
    const TCS_ENTITY_ITEMS<uint32_t>& uint32Items() const { return uint32Items_; }
    const TCS_ENTITY_ITEMS<UTString>& stringItems() const { return stringItems_; }
    const TCS_ENTITY_ITEMS<TCS_ID>& tcsIdItems() const { return tcsIdItems_; }
    const TCS_ENTITY_ITEMS<uint64_t>& uint64Items() const { return uint64Items_; }

private:
    TCS_ID id_;
    TCS_ID parent_;
    bool partial_ = false;
    bool death_ = false;
    TCS_ENTITY_ITEMS<bool> boolItems_;
    TCS_ENTITY_ITEMS<uint32_t> uint32Items_;
    TCS_ENTITY_ITEMS<UTString> stringItems_;
    TCS_ENTITY_ITEMS<TCS_ID> tcsIdItems_;
    TCS_ENTITY_ITEMS<uint64_t> uint64Items_;
};

// ---------------------------------------------------------------------------
// Entity arrays

// `count` entities used of `entity_slots`; slots grow from 16 by doubling.
// Pointers into the array stay valid until it grows or shrinks.
class TCS_ENTITY_ARRAY {
public:
    TCS_ENTITY_ARRAY() = default;
    // Copies take the source's slots (its count when it has none).
    TCS_ENTITY_ARRAY(const TCS_ENTITY_ARRAY& other);
    TCS_ENTITY_ARRAY& operator=(const TCS_ENTITY_ARRAY& other);
    ~TCS_ENTITY_ARRAY() = default;

    uint32_t count() const { return count_; }
    uint32_t entitySlots() const { return slots_; }
    TCS_ENTITY* entities() { return entities_.get(); }
    const TCS_ENTITY* entities() const { return entities_.get(); }
    TCS_ENTITY& operator[](uint32_t i) { return entities_[i]; }
    const TCS_ENTITY& operator[](uint32_t i) const { return entities_[i]; }

    // Destroys every entity; no slots remain.
    void clear();
    // Appends a copy.
    void add(const TCS_ENTITY& entity);
    uint32_t countOfType(uint32_t type) const;
    // The first entity with that id, or null.
    TCS_ENTITY* findById(const TCS_ID& id);
    // A new array of pointers to the entities of that type; null and a count
    // of 0 when there are none.
    std::unique_ptr<TCS_ENTITY*[]> filterByType(uint32_t type, uint32_t* count);
    // Assigns the entity to the slot `where` points at; false when it does
    // not point at one of the array's entities.
    [[nodiscard]] bool replaceAt(const TCS_ENTITY* where, const TCS_ENTITY& entity);
    // Removes the entity `where` points at (false when it points at none):
    // the last entity moves into its slot, so the order is not kept. The
    // removed entity and its items are destroyed.
    [[nodiscard]] bool removeAt(const TCS_ENTITY* where);

private:
    // The index of the entity `where` points at, or -1.
    int64_t indexOf(const TCS_ENTITY* where) const;

    std::unique_ptr<TCS_ENTITY[]> entities_;
    uint32_t count_ = 0;
    uint32_t slots_ = 0;
};

// ---------------------------------------------------------------------------
// Entity store

// A list node of the entity lists (UTList payload: the entity pointer).
struct TCS_ENTITY_LIST_NODE : UTListNode {
    TCS_ENTITY* entity = nullptr;
};

// The current state of entities, keyed by identifier in identifier order.
class TCS_ENTITY_STORE {
public:
    // A new store filled by insertOrUpdate of every entity in order.
    static std::unique_ptr<TCS_ENTITY_STORE> buildStore(const TCS_ENTITY_ARRAY& entities);
    // Applies a batch of updates, creating the store when there is none, and
    // leaves in the batch what changed: new entities whole, changed ones as
    // partial differences and, with reduce, nothing for unchanged ones.
    static void applyUpdates(std::unique_ptr<TCS_ENTITY_STORE>& store, TCS_ENTITY_ARRAY& updates,
                             bool reduce);
    // Destroys every entity and the store.
    static void destroyStore(std::unique_ptr<TCS_ENTITY_STORE>& store);

    // Inserts a copy of a new entity, merges a partial one into the stored
    // one and lets a death entity or a different full one replace it. The
    // result says whether the store changed, *modified whether an existing
    // entity did. Null arguments are fatal assertions.
    bool insertOrUpdate(const TCS_ENTITY* entity, bool* modified);
    // The stored entity or null.
    TCS_ENTITY* lookup(const TCS_ID& id) const;
    // Destroys and removes the entity; false when absent.
    bool removeEntity(const TCS_ID& id);
    // Clears the list, then fills it with nodes (TCS_ENTITY_LIST_NODE)
    // pointing at the stored entities of that type, in identifier order.
    void collectOfType(UTList* list, uint32_t type) const;

    size_t size() const { return map_.size(); }

private:
    std::map<TCS_ID, std::unique_ptr<TCS_ENTITY>> map_;
};

// ---------------------------------------------------------------------------
// Identifier collections

// A list node of the identifier lists.
struct TCS_ID_LIST_NODE : UTListNode {
    TCS_ID id;
};

using TCS_ID_SET = std::set<TCS_ID>;

// True when the array is empty or holds the id. The second form takes the
// count and the identifiers; a non-empty array without data is a fatal
// assertion.
bool idArrayAllows(const std::vector<TCS_ID>& array, const TCS_ID& id);
bool idArrayAllows(uint32_t count, const TCS_ID* data, const TCS_ID& id);
// The default for an empty list, else whether the list holds the id.
bool idListContains(const UTList* list, const TCS_ID& id, bool defaultValue);
// Erases the first node holding the id; false when there is none.
bool idListRemove(UTList* list, const TCS_ID& id);
bool idSetContains(const TCS_ID_SET& set, const TCS_ID& id);
// Removes the id; false when it was absent.
bool idSetErase(TCS_ID_SET& set, const TCS_ID& id);
// Clears the list, then appends a node per id, in order.
void idSetToList(const TCS_ID_SET& set, UTList* list);
// The first entity of a list of TCS_ENTITY_LIST_NODE with that id, or null.
TCS_ENTITY* findEntityInList(const UTList* list, const TCS_ID& id);

// ---------------------------------------------------------------------------
// Target status names and type ownership

// "StatNil" (-1) to "StatPowerOff" (31); any other code "Unknown status %d"
// in one static buffer that the next such call overwrites.
const char* statusName(int32_t code);
// The code of a name: "Stat" in any letter case, then the rest of a name
// exactly as spelled; "StatNil" and every other text give -1.
int32_t statusFromName(const char* name);
// Whether entities of the owner type may own entities of the owned type.
// An invalid type (0, 11 or above) warns and gives false.
bool canOwn(uint32_t ownerType, uint32_t ownedType);

// ---------------------------------------------------------------------------
// Text form

// One line per entity: "{" id [" [death]" | " [full]"] [" Parent_" id] " "
// items "}\n", ids as "Thr:0x2a" (with "(0x%x)" for a uniquifier), items as
// "name=true, ", "name=u32:0x5, ", "name=0x5, " and "name=\"text\", ".
// Identifier items are not written.
UTString entitiesToText(const TCS_ENTITY_ARRAY& entities);
// Appends the entities of a text to the array. A malformed or cut-off text
// is reported (error level) and gives false, with the entities completed
// before the fault left in the array. Item names may not begin with
// "[full]", "[death]" or "Parent_", which the text uses as markers.
[[nodiscard]] bool entitiesFromText(const char* text, TCS_ENTITY_ARRAY& entities);
