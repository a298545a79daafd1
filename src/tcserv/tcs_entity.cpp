/*
 * Gives target entities their identities and records, and keeps a store of them. TCS_ID values
 * compare, encode as four 32-bit wire words, print as text and convert between thread ids and
 * pids. Each entity holds named items of five value kinds in growable arrays. TCS_ENTITY_ARRAY
 * keeps entities by value, and TCS_ENTITY_STORE owns one entity per id: it merges partial updates,
 * replaces full ones and can shrink an update batch to its differences. The host-only permission
 * flag, the uniquifier counter and the per-type id counters are process-wide and are changed
 * without any locking.
 */
#include "tcserv/tcs_entity.h"

#include <cstring>
#include <map>
#include <utility>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/stp_transport/byte_buffer.h"

namespace {

// Once allowHostOnly sets this, nothing here clears it. While it is unset, setHostOnly fails its
// assertion and warnHostOnly warns.
bool hostOnlyAllowed = false;
// Starts at 1. withNextUniquifier casts it to int32_t, so values above INT32_MAX come out
// negative.
uint32_t nextUniquifier = 1;  // wraps instead of overflowing

// A function-local static built on first call. nextUniqueId's operator[] inserts 0 for a type it
// has not seen, so the first id of each type is 1.
std::map<uint32_t, uint64_t>& lastIdByType()
{
    static std::map<uint32_t, uint64_t> map;
    return map;
}

// Indexed by entity type. The lookup below sends any type at or beyond TCS_ENTITY_MAX to index
// TCS_ENTITY_MAX, so the table needs an entry there.
const char* const kTypeNames[] = {"INVALID",       "Debugger", "Remote", "Cluster",
                                  "Board",         "Memory",   "CPU",    "Application",
                                  "Address Space", "Thread",   "Group",  "MAX/INVALID"};

}  // namespace

const char* TCS_ENTITY_TYPE_name(uint32_t type)
{
    return kTypeNames[type < TCS_ENTITY_MAX ? type : TCS_ENTITY_MAX];
}

void TCS_ID::warnHostOnly()
{
    if (!hostOnlyAllowed) gen_warning("Attempting to create a host only TCS_ID.\n");
}

void TCS_ID::setHostOnly()
{
    GEN_ASSERT(isHostOnlyFlagAllowed(), "TCS_ID::isHostOnlyFlagAllowed()");
    hostOnly_ = true;
}

void TCS_ID::allowHostOnly()
{
    hostOnlyAllowed = true;
}

bool TCS_ID::isHostOnlyFlagAllowed()
{
    return hostOnlyAllowed;
}

// Any two invalid ids are equal whatever their other fields hold. Otherwise all four fields must
// match, the host-only flag included.
bool operator==(const TCS_ID& a, const TCS_ID& b)
{
    if (a.type_ == TCS_ENTITY_INVALID && b.type_ == TCS_ENTITY_INVALID) return true;
    return a.id_ == b.id_ && a.type_ == b.type_ && a.uniquifier_ == b.uniquifier_ &&
           a.hostOnly_ == b.hostOnly_;
}

// Orders by type (compared as signed), then id, then uniquifier, and puts the non-host-only form
// before the host-only one.
bool operator<(const TCS_ID& a, const TCS_ID& b)
{
    const auto ta = static_cast<int32_t>(a.type_);
    const auto tb = static_cast<int32_t>(b.type_);
    if (ta != tb) return ta < tb;
    if (a.id_ != b.id_) return a.id_ < b.id_;
    if (a.uniquifier_ != b.uniquifier_) return a.uniquifier_ < b.uniquifier_;
    return !a.hostOnly_ && b.hostOnly_;
}

// Reads id low word, id high word, type and uniquifier, the order writeSTP emits. An out-of-range
// type becomes INVALID with a warning, but the id and uniquifier are still kept. The host-only
// flag never travels and is always cleared.
void TCS_ID::readSTP(ByteBuffer& message)
{
    const uint64_t lo = message.getU32();
    const uint64_t hi = message.getU32();
    const uint32_t type = message.getU32();
    const uint32_t uniquifier = message.getU32();
    id_ = (hi << 32) | lo;
    if (type >= TCS_ENTITY_MAX) {
        gen_warning("Invalid TCS_ENTITY type %d received.\n", static_cast<int32_t>(type));
        type_ = TCS_ENTITY_INVALID;
    } else {
        type_ = type;
    }
    uniquifier_ = static_cast<int32_t>(uniquifier);
    hostOnly_ = false;
}

// The id goes low word first, so id 0x100000002 is written as 2 and then 1.
void TCS_ID::writeSTP(ByteBuffer& message) const
{
    if (hostOnly_) gen_error("Attempting to send a TCS_ID with the host flag set.\n");
    message.putU32(static_cast<uint32_t>(id_));
    message.putU32(static_cast<uint32_t>(id_ >> 32));
    message.putU32(type_);
    message.putU32(static_cast<uint32_t>(uniquifier_));
}

// Ids below 0xFFFFFFFF print as 8 zero-padded hex digits. Larger ones print high word, '_', then
// the low word padded with spaces. So 0xFFFFFFFF itself prints as "(0x00000000_ffffffff". A
// uniquifier appears only when it is non-zero.
void TCS_ID::toString(StringBuffer& log) const
{
    if (*this == TCS_ID_Invalid) {
        log.appendString("(Root node/INVALID ENTITY)");
        return;
    }
    if (id_ < 0xFFFFFFFFULL)
        log.appendFormat("(0x%.8x", static_cast<uint32_t>(id_));
    else
        log.appendFormat("(0x%.8x_%8x", static_cast<uint32_t>(id_ >> 32), static_cast<uint32_t>(id_));
    if (type_ >= TCS_ENTITY_DEBUGGER && type_ < TCS_ENTITY_MAX)
        log.appendFormat(", %s", TCS_ENTITY_TYPE_name(type_));
    else
        log.appendString(", INVALID ENTITY TYPE");
    if (uniquifier_ != 0)
        log.appendFormat(", uniquifier: %d)", uniquifier_);
    else
        log.appendString(")");
}

// Each type counts on its own, so the first call for a type returns id 1 and the next returns 2.
TCS_ID TCS_ID::nextUniqueId(uint32_t type)
{
    uint64_t& last = lastIdByType()[type];
    ++last;
    return TCS_ID(last, type);
}

// Every call takes the next value of one counter shared by all types.
TCS_ID TCS_ID::withNextUniquifier(uint64_t id, uint32_t type, bool hostOnly)
{
    const auto u = static_cast<int32_t>(nextUniquifier++);
    return TCS_ID(id, type, u, hostOnly);
}

// Converts only a thread id whose uniquifier is 0, giving the low 32 bits of the id. Any other id
// warns and gives 0.
uint32_t TCS_ID::threadIdToPid(const TCS_ID& id)
{
    if (id.type_ != TCS_ENTITY_THREAD) {
        gen_warning("Attempting to convert a non-thread type TCS_ID into a PID.\n");
        return 0;
    }
    if (id.uniquifier_ != 0) {
        gen_warning("Attempting to convert a thread type TCS_ID with a non-0 uniquifier to a PID.\n");
        return 0;
    }
    return static_cast<uint32_t>(id.id_);
}

// An invalid id stands for "use the given pid". A thread id with a non-zero uniquifier still gives
// 0 through threadIdToPid.
uint32_t TCS_ID::pidFromId(uint32_t pid, const TCS_ID& id)
{
    if (id.type_ == TCS_ENTITY_THREAD) return threadIdToPid(id);
    if (id == TCS_ID_Invalid) return pid;
    gen_warning("Unable to convert non-thread TCS_ID to a pid.\n");
    return 0;
}

// Like pidFromId, but any thread id converts whatever its uniquifier.
uint32_t TCS_ID::pidFromIdAnyUniquifier(uint32_t pid, const TCS_ID& id)
{
    if (id.type_ == TCS_ENTITY_THREAD) return static_cast<uint32_t>(id.id_);
    if (id == TCS_ID_Invalid) return pid;
    gen_warning("Unable to convert non-thread TCS_ID to a pid.\n");
    return 0;
}

// A thread id comes back unchanged and an invalid id becomes the given pid's thread id. Any other
// id warns and gives the invalid id.
TCS_ID TCS_ID::threadIdFromPidOrId(uint32_t pid, const TCS_ID& id)
{
    if (id.type_ == TCS_ENTITY_THREAD) return id;
    if (id == TCS_ID_Invalid) return fromPid(pid);
    gen_warning("Unable to interchange a non-thread TCS_ID and a pid.\n");
    return TCS_ID_Invalid;
}

// An invalid id maps to thread zero. Any other id keeps only its id number and takes the thread
// type.
TCS_ID TCS_ID::toThreadId(const TCS_ID& id)
{
    if (id == TCS_ID_Invalid) return TCS_ID_ThreadZero;
    return TCS_ID(id.id_, TCS_ENTITY_THREAD);
}

// ---------------------------------------------------------------------------
// Entity records

namespace {

// The slot invariant's assertion text per value kind.
template <class V>
const char* slotInvariant();
template <>
const char* slotInvariant<bool>()
{
    return "(num_bool_items > bool_item_slots) == false";
}
template <>
const char* slotInvariant<uint32_t>()
{
    return "(num_uint32_items > uint32_item_slots) == false";
}
template <>
const char* slotInvariant<uint64_t>()
{
    return "(num_uint64_items > uint64_item_slots) == false";
}
template <>
const char* slotInvariant<UTString>()
{
    return "(num_string_items > string_item_slots) == false";
}
template <>
const char* slotInvariant<TCS_ID>()
{
    return "(num_tcs_id_items > tcs_id_item_slots) == false";
}

// Item values compare as values; texts with null taken as empty.
template <class V>
bool sameValue(const V& a, const V& b)
{
    return a == b;
}
template <>
bool sameValue<UTString>(const UTString& a, const UTString& b)
{
    return std::strcmp(a.c_str(), b.c_str()) == 0;
}

// True when each item of mine has a same-named item in theirs with an equal value. Extra items in
// theirs are not checked here; operator== covers that by comparing counts first.
template <class V>
bool itemsContained(const TCS_ENTITY_ITEMS<V>& mine, const TCS_ENTITY_ITEMS<V>& theirs)
{
    for (uint32_t i = 0; i < mine.count(); ++i) {
        const auto* other = theirs.find(mine[i].name);
        if (!other || !sameValue(mine[i].value, other->value)) return false;
    }
    return true;
}

// Names already in into are overwritten and new names are appended. Items of into that from does
// not have stay as they are.
template <class V>
void setAll(TCS_ENTITY_ITEMS<V>& into, const TCS_ENTITY_ITEMS<V>& from)
{
    for (uint32_t i = 0; i < from.count(); ++i) into.set(from[i].name, from[i].value);
}

// out may be null when only presence matters. A missing item reports defPartial on a partial
// entity and defFull otherwise. The return value says whether the item was found.
template <class V>
bool lookupItem(const TCS_ENTITY_ITEMS<V>& items, const char* name, bool partial, V* out, const V& defPartial,
                const V& defFull)
{
    if (const auto* item = items.find(name)) {
        if (out) *out = item->value;
        return true;
    }
    if (out) *out = partial ? defPartial : defFull;
    return false;
}

}  // namespace

// Sizes the storage to the count, dropping any spare slots. An empty source allocates nothing.
template <class V>
TCS_ENTITY_ITEMS<V>::TCS_ENTITY_ITEMS(const TCS_ENTITY_ITEMS& other)
    : count_(other.count_), slots_(other.count_)
{
    if (count_ == 0) return;
    items_ = std::make_unique<Item[]>(slots_);
    for (uint32_t i = 0; i < count_; ++i) items_[i] = other.items_[i];
}

// Unlike the copy constructor, keeps the source's slot count, falling back to its count when that
// is 0.
template <class V>
TCS_ENTITY_ITEMS<V>& TCS_ENTITY_ITEMS<V>::operator=(const TCS_ENTITY_ITEMS& other)
{
    if (this == &other) return *this;
    items_.reset();
    count_ = other.count_;
    slots_ = other.slots_ != 0 ? other.slots_ : other.count_;
    if (slots_ != 0) {
        items_ = std::make_unique<Item[]>(slots_);
        for (uint32_t i = 0; i < count_; ++i) items_[i] = other.items_[i];
    }
    return *this;
}

// The source is left with zero count and zero slots, so its next set allocates fresh storage.
template <class V>
TCS_ENTITY_ITEMS<V>::TCS_ENTITY_ITEMS(TCS_ENTITY_ITEMS&& other) noexcept
    : items_(std::move(other.items_)),
      count_(std::exchange(other.count_, 0)),
      slots_(std::exchange(other.slots_, 0))
{
}

template <class V>
TCS_ENTITY_ITEMS<V>& TCS_ENTITY_ITEMS<V>::operator=(TCS_ENTITY_ITEMS&& other) noexcept
{
    if (this != &other) {
        items_ = std::move(other.items_);
        count_ = std::exchange(other.count_, 0);
        slots_ = std::exchange(other.slots_, 0);
    }
    return *this;
}

// Linear scan that returns the first match. A null name is looked up as "". Names are unique
// because set updates an existing name rather than adding it twice.
template <class V>
const typename TCS_ENTITY_ITEMS<V>::Item* TCS_ENTITY_ITEMS<V>::find(const char* name) const
{
    if (!name) name = "";
    for (uint32_t i = 0; i < count_; ++i)
        if (std::strcmp(items_[i].name.c_str(), name) == 0) return &items_[i];
    return nullptr;
}

// An existing name is updated in place through find, which needs the const_cast. A new name is
// appended, and the storage grows to 1 slot, then 2, 4, 8 and so on.
template <class V>
void TCS_ENTITY_ITEMS<V>::set(const char* name, const V& value)
{
    if (!name) name = "";
    GEN_ASSERT(!(count_ > slots_), "%s", slotInvariant<V>());
    if (Item* item = const_cast<Item*>(find(name))) {
        item->value = value;
        return;
    }
    if (!items_) {
        slots_ = 1;
        items_ = std::make_unique<Item[]>(slots_);
    } else if (count_ == slots_) {
        // Stops the doubling from wrapping: a slot count above 2^31 would overflow when doubled.
        GEN_ASSERT(slots_ <= UINT32_MAX / 2, "%s", slotInvariant<V>());
        // The new size is computed in 64 bits, and existing items are moved rather than copied.
        auto grown = std::make_unique<Item[]>(uint64_t{slots_} * 2);
        for (uint32_t i = 0; i < count_; ++i) grown[i] = std::move(items_[i]);
        items_ = std::move(grown);
        slots_ *= 2;
    }
    items_[count_].name = UTString(name);
    items_[count_].value = value;
    ++count_;
}

// The member definitions live in this file, so only these five value kinds can be used from
// elsewhere.
template class TCS_ENTITY_ITEMS<bool>;
template class TCS_ENTITY_ITEMS<uint32_t>;
template class TCS_ENTITY_ITEMS<uint64_t>;
template class TCS_ENTITY_ITEMS<UTString>;
template class TCS_ENTITY_ITEMS<TCS_ID>;

TCS_ENTITY::TCS_ENTITY(const TCS_ID& id, const TCS_ID& parent, bool partial, bool death)
    : id_(id), parent_(parent), partial_(partial), death_(death)
{
}

TCS_ENTITY::TCS_ENTITY(const TCS_ENTITY& other) = default;
TCS_ENTITY& TCS_ENTITY::operator=(const TCS_ENTITY& other) = default;

// Total across all five item kinds. entityDifference uses this to spot an empty difference.
uint32_t TCS_ENTITY::itemCount() const
{
    return boolItems_.count() + uint32Items_.count() + stringItems_.count() + tcsIdItems_.count() +
           uint64Items_.count();
}

// Every setter returns true, and setting a name that already exists replaces its value.
bool TCS_ENTITY::setBool(const char* name, bool value)
{
    boolItems_.set(name, value);
    return true;
}

bool TCS_ENTITY::setUint32(const char* name, uint32_t value)
{
    uint32Items_.set(name, value);
    return true;
}

bool TCS_ENTITY::setUint64(const char* name, uint64_t value)
{
    uint64Items_.set(name, value);
    return true;
}

bool TCS_ENTITY::setString(const char* name, const char* value)
{
    stringItems_.set(name, UTString(value));
    return true;
}

bool TCS_ENTITY::setTcsId(const char* name, const TCS_ID& value)
{
    tcsIdItems_.set(name, value);
    return true;
}

// Each getter passes the entity's own partial flag to lookupItem, which uses it to pick the
// default.
bool TCS_ENTITY::getBool(const char* name, bool* out, bool defaultPartial, bool defaultFull) const
{
    return lookupItem(boolItems_, name, partial_, out, defaultPartial, defaultFull);
}

bool TCS_ENTITY::getUint32(const char* name, uint32_t* out, uint32_t defaultPartial,
                           uint32_t defaultFull) const
{
    return lookupItem(uint32Items_, name, partial_, out, defaultPartial, defaultFull);
}

bool TCS_ENTITY::getUint64(const char* name, uint64_t* out, uint64_t defaultPartial,
                           uint64_t defaultFull) const
{
    return lookupItem(uint64Items_, name, partial_, out, defaultPartial, defaultFull);
}

bool TCS_ENTITY::getString(const char* name, UTString* out, const char* defaultPartial,
                           const char* defaultFull) const
{
    return lookupItem(stringItems_, name, partial_, out, UTString(defaultPartial), UTString(defaultFull));
}

bool TCS_ENTITY::getTcsId(const char* name, TCS_ID* out, const TCS_ID& defaultPartial,
                          const TCS_ID& defaultFull) const
{
    return lookupItem(tcsIdItems_, name, partial_, out, defaultPartial, defaultFull);
}

// The partial flag is not compared. With equal counts and unique names, checking containment in
// one direction proves that both entities have the same names with the same values.
bool operator==(const TCS_ENTITY& a, const TCS_ENTITY& b)
{
    if (a.id_ != b.id_ || a.parent_ != b.parent_ || a.death_ != b.death_) return false;
    if (a.boolItems_.count() != b.boolItems_.count() || a.uint32Items_.count() != b.uint32Items_.count() ||
        a.stringItems_.count() != b.stringItems_.count() || a.tcsIdItems_.count() != b.tcsIdItems_.count() ||
        a.uint64Items_.count() != b.uint64Items_.count())
        return false;
    return itemsContained(a.boolItems_, b.boolItems_) && itemsContained(a.uint32Items_, b.uint32Items_) &&
           itemsContained(a.stringItems_, b.stringItems_) && itemsContained(a.tcsIdItems_, b.tcsIdItems_) &&
           itemsContained(a.uint64Items_, b.uint64Items_);
}

// Fails only when the ids differ. The parent and every item of other are copied over, while items
// present only here and the partial and death flags are kept.
bool TCS_ENTITY::mergeFrom(const TCS_ENTITY& other)
{
    if (id_ != other.id_) {
        gen_warning("Entity id mismatch when merging from one entity into another.");
        return false;
    }
    if (this == &other) return true;
    parent_ = other.parent_;
    setAll(boolItems_, other.boolItems_);
    setAll(uint32Items_, other.uint32Items_);
    setAll(stringItems_, other.stringItems_);
    setAll(tcsIdItems_, other.tcsIdItems_);
    setAll(uint64Items_, other.uint64Items_);
    return true;
}

// ---------------------------------------------------------------------------
// Entity arrays

namespace {

// The first allocation of an entity array; after that the storage doubles: 16, 32, 64 and so on.
constexpr uint32_t kFirstEntitySlots = 16;

}  // namespace

TCS_ENTITY_ARRAY::TCS_ENTITY_ARRAY(const TCS_ENTITY_ARRAY& other)
{
    *this = other;
}

TCS_ENTITY_ARRAY& TCS_ENTITY_ARRAY::operator=(const TCS_ENTITY_ARRAY& other)
{
    if (this == &other) return *this;
    entities_.reset();
    count_ = other.count_;
    slots_ = other.slots_ != 0 ? other.slots_ : other.count_;
    if (slots_ != 0) {
        entities_ = std::make_unique<TCS_ENTITY[]>(slots_);
        for (uint32_t i = 0; i < count_; ++i) entities_[i] = other.entities_[i];
    }
    return *this;
}

// Frees every entity and the storage itself, so the next add allocates 16 slots again.
void TCS_ENTITY_ARRAY::clear()
{
    entities_.reset();
    count_ = 0;
    slots_ = 0;
}

void TCS_ENTITY_ARRAY::add(const TCS_ENTITY& entity)
{
    GEN_ASSERT(!(count_ > slots_), "(count > entity_slots) == false");
    if (count_ == slots_) {
        // The entity may live in this array: copy it before the storage moves.
        TCS_ENTITY copy(entity);
        GEN_ASSERT(slots_ <= UINT32_MAX / 2, "(count > entity_slots) == false");
        const uint32_t grownSlots = slots_ == 0 ? kFirstEntitySlots : slots_ * 2;
        auto grown = std::make_unique<TCS_ENTITY[]>(grownSlots);
        for (uint32_t i = 0; i < count_; ++i) grown[i] = std::move(entities_[i]);
        entities_ = std::move(grown);
        slots_ = grownSlots;
        entities_[count_++] = std::move(copy);
        return;
    }
    entities_[count_++] = entity;
}

uint32_t TCS_ENTITY_ARRAY::countOfType(uint32_t type) const
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < count_; ++i)
        if (entities_[i].getEntityType() == type) ++n;
    return n;
}

// The first entity with an equal id. The pointer goes into this array's storage, so growth in add
// or any removal invalidates it.
TCS_ENTITY* TCS_ENTITY_ARRAY::findById(const TCS_ID& id)
{
    for (uint32_t i = 0; i < count_; ++i)
        if (entities_[i].getId() == id) return &entities_[i];
    return nullptr;
}

// Makes two passes, a count and then a fill, so the result holds exactly n pointers. It is null
// when no entity matches. The pointers become invalid the same way findById's do.
std::unique_ptr<TCS_ENTITY* []> TCS_ENTITY_ARRAY::filterByType(uint32_t type, uint32_t* count) {
    const uint32_t n = countOfType(type);
    if (count) *count = n;
    if (n == 0) return nullptr;
    auto out = std::make_unique<TCS_ENTITY*[]>(n);
    uint32_t k = 0;
    for (uint32_t i = 0; i < count_; ++i)
        if (entities_[i].getEntityType() == type) out[k++] = &entities_[i];
    return out;
}

// Returns the index only for a pointer that lands exactly on an element below count. A null
// pointer, an empty array or a misaligned address gives -1.
int64_t TCS_ENTITY_ARRAY::indexOf(const TCS_ENTITY* where) const
{
    if (!where || !entities_ || count_ == 0) return -1;
    // Compared as addresses, so a pointer from elsewhere is simply outside.
    const auto base = reinterpret_cast<uintptr_t>(entities_.get());
    const auto at = reinterpret_cast<uintptr_t>(where);
    if (at < base) return -1;
    const uintptr_t offset = at - base;
    if (offset % sizeof(TCS_ENTITY) != 0) return -1;
    const uintptr_t index = offset / sizeof(TCS_ENTITY);
    if (index >= count_) return -1;
    return static_cast<int64_t>(index);
}

bool TCS_ENTITY_ARRAY::replaceAt(const TCS_ENTITY* where, const TCS_ENTITY& entity)
{
    const int64_t i = indexOf(where);
    if (i < 0) return false;
    entities_[static_cast<size_t>(i)] = entity;
    return true;
}

// Order is not kept. With count 5, removing index 1 moves entity 4 into slot 1, resets slot 4 and
// leaves count 4.
bool TCS_ENTITY_ARRAY::removeAt(const TCS_ENTITY* where)
{
    const int64_t found = indexOf(where);
    if (found < 0) return false;
    const auto i = static_cast<uint32_t>(found);
    const uint32_t last = count_ - 1;
    if (i != last) entities_[i] = std::move(entities_[last]);
    // The vacated last slot keeps nothing: its items are freed here.
    entities_[last] = TCS_ENTITY();
    --count_;
    return true;
}

// ---------------------------------------------------------------------------
// Entity store

namespace {

// Fails when an item of before is missing from after. Otherwise put records only items that are
// new in after or whose values changed.
template <class V>
bool diffItems(const TCS_ENTITY_ITEMS<V>& before, const TCS_ENTITY_ITEMS<V>& after,
               void (*put)(TCS_ENTITY&, const char*, const V&), TCS_ENTITY& diff)
{
    for (uint32_t i = 0; i < before.count(); ++i)
        if (!after.find(before[i].name)) return false;
    for (uint32_t i = 0; i < after.count(); ++i) {
        const auto* old = before.find(after[i].name);
        if (!old || !sameValue(old->value, after[i].value)) put(diff, after[i].name, after[i].value);
    }
    return true;
}

// The partial entity holding what changed from `before` to `after`; false
// (no difference) when the parents differ, either is a death entity or an
// item of `before` is missing from `after`.
bool entityDifference(const TCS_ENTITY& before, const TCS_ENTITY& after, TCS_ENTITY* diff)
{
    if (before.getParent() != after.getParent() || before.isDeath() || after.isDeath()) return false;
    // Built partial and non-death with after's id and parent, so the result merges into a stored
    // entity rather than replacing it.
    TCS_ENTITY d(after.getId(), after.getParent(), true, false);
    const bool ok =
        diffItems<bool>(
            before.boolItems(), after.boolItems(),
            [](TCS_ENTITY& e, const char* n, const bool& v) { e.setBool(n, v); }, d) &&
        diffItems<uint32_t>(
            before.uint32Items(), after.uint32Items(),
            [](TCS_ENTITY& e, const char* n, const uint32_t& v) { e.setUint32(n, v); }, d) &&
        diffItems<UTString>(
            before.stringItems(), after.stringItems(),
            [](TCS_ENTITY& e, const char* n, const UTString& v) { e.setString(n, v.c_str()); }, d) &&
        diffItems<TCS_ID>(
            before.tcsIdItems(), after.tcsIdItems(),
            [](TCS_ENTITY& e, const char* n, const TCS_ID& v) { e.setTcsId(n, v); }, d) &&
        diffItems<uint64_t>(
            before.uint64Items(), after.uint64Items(),
            [](TCS_ENTITY& e, const char* n, const uint64_t& v) { e.setUint64(n, v); }, d);
    // On failure, *diff is left as it was.
    if (!ok) return false;
    *diff = std::move(d);
    return true;
}

}  // namespace

// Entities go in array order. A later entity with an already-seen id merges into or replaces the
// earlier one, as insertOrUpdate decides.
std::unique_ptr<TCS_ENTITY_STORE> TCS_ENTITY_STORE::buildStore(const TCS_ENTITY_ARRAY& entities)
{
    auto store = std::make_unique<TCS_ENTITY_STORE>();
    for (uint32_t i = 0; i < entities.count(); ++i) {
        bool modified = false;
        (void)store->insertOrUpdate(&entities[i], &modified);
    }
    return store;
}

// Returns true when the store changed. That covers a new id (modified stays false), a partial
// merge, a death entity, or a full entity that differs from the stored one. A partial merge
// reports a change even when no value actually changes.
bool TCS_ENTITY_STORE::insertOrUpdate(const TCS_ENTITY* entity, bool* modified)
{
    GEN_ASSERT(entity != nullptr, "tcs_entity != NULL");
    GEN_ASSERT(modified != nullptr, "modified != NULL");
    *modified = false;
    auto it = map_.find(entity->getId());
    if (it == map_.end()) {
        map_.emplace(entity->getId(), std::make_unique<TCS_ENTITY>(*entity));
        return true;
    }
    TCS_ENTITY& stored = *it->second;
    *modified = true;
    // Checked before death, so an entity that is both partial and death is merged rather than
    // stored whole.
    if (entity->isPartial()) {
        (void)stored.mergeFrom(*entity);  // same id: cannot fail
    } else if (entity->isDeath()) {
        stored = *entity;
    } else if (stored == *entity) {
        *modified = false;
        return false;
    } else {
        stored = *entity;
    }
    return true;
}

// Each update replaces the stored copy of its id, and new ids are inserted. When a difference can
// be computed, the batch entry itself is swapped for that partial difference. An entity that is
// full, changes parent or drops an item therefore stays in the batch unchanged.
void TCS_ENTITY_STORE::applyUpdates(std::unique_ptr<TCS_ENTITY_STORE>& store, TCS_ENTITY_ARRAY& updates,
                                    bool reduce)
{
    if (!store) store = std::make_unique<TCS_ENTITY_STORE>();
    // When the switch is on, a death update also takes its id out of the store once it has been
    // applied.
    const bool dropDeaths = GSwitch_Get(&gsw_TCSFixDeathEntityLeak) != 0;
    // Marked by position: a batch may name one id more than once, and only
    // the occurrence that repeats the stored state is dropped.
    std::vector<bool> unchanged(updates.count(), false);
    for (uint32_t i = 0; i < updates.count(); ++i) {
        TCS_ENTITY& incoming = updates[i];
        auto it = store->map_.find(incoming.getId());
        if (it != store->map_.end()) {
            TCS_ENTITY diff;
            if (entityDifference(*it->second, incoming, &diff)) {
                *it->second = incoming;
                // Only with reduce, and only when nothing changed, is the entry marked for
                // removal. A non-empty difference stays in the batch.
                if (reduce && diff.itemCount() == 0) unchanged[i] = true;
                incoming = std::move(diff);
            } else {
                *it->second = incoming;
            }
        } else {
            store->map_.emplace(incoming.getId(), std::make_unique<TCS_ENTITY>(incoming));
        }
        // A death update is never turned into a difference, because entityDifference refuses death
        // entities, so this check sees the original flag.
        if (dropDeaths && incoming.isDeath()) (void)store->removeEntity(incoming.getId());
    }
    // removeAt moves the last entity into the freed slot; walking down from
    // the end, that entity has always been looked at already, so none is
    // skipped.
    for (uint32_t i = updates.count(); i-- > 0;)
        if (unchanged[i]) (void)updates.removeAt(&updates[i]);
}

void TCS_ENTITY_STORE::destroyStore(std::unique_ptr<TCS_ENTITY_STORE>& store)
{
    store.reset();
}

// The entity is owned by the store. applyUpdates assigns into the same object, so the pointer
// stays valid until the id is removed or the store is destroyed.
TCS_ENTITY* TCS_ENTITY_STORE::lookup(const TCS_ID& id) const
{
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second.get();
}

bool TCS_ENTITY_STORE::removeEntity(const TCS_ID& id)
{
    return map_.erase(id) != 0;
}

// Clears the list, then appends one newly allocated node per matching entity, in the map's id
// order. The nodes point into the store and own nothing.
void TCS_ENTITY_STORE::collectOfType(UTList* list, uint32_t type) const
{
    list->clear();
    for (const auto& [id, entity] : map_) {
        if (entity->getEntityType() != type) continue;
        auto* node = new TCS_ENTITY_LIST_NODE;
        node->entity = entity.get();
        list->pushBack(node);
    }
}

// ---------------------------------------------------------------------------
// Identifier collections

bool idArrayAllows(const std::vector<TCS_ID>& array, const TCS_ID& id)
{
    // An empty array means no filter, so every id is allowed.
    if (array.empty()) return true;
    for (const TCS_ID& x : array)
        if (x == id) return true;
    return false;
}

bool idArrayAllows(uint32_t count, const TCS_ID* data, const TCS_ID& id)
{
    // With count 0 every id is allowed even if data is null; the assertion applies only to a
    // non-empty array.
    if (count == 0) return true;
    GEN_ASSERT(data != nullptr, "data != NULL");
    for (uint32_t i = 0; i < count; ++i)
        if (data[i] == id) return true;
    return false;
}

namespace {

// Every node is treated as a TCS_ID_LIST_NODE, so the list must hold nothing else.
TCS_ID_LIST_NODE* findIdNode(const UTList* list, const TCS_ID& id)
{
    for (UTListNode* n = list->head; n; n = n->next) {
        auto* node = static_cast<TCS_ID_LIST_NODE*>(n);
        if (node->id == id) return node;
    }
    return nullptr;
}

}  // namespace

// An empty list answers defaultValue rather than false.
bool idListContains(const UTList* list, const TCS_ID& id, bool defaultValue)
{
    if (list->count == 0) return defaultValue;
    return findIdNode(list, id) != nullptr;
}

// Removes only the first node with an equal id.
bool idListRemove(UTList* list, const TCS_ID& id)
{
    TCS_ID_LIST_NODE* node = findIdNode(list, id);
    if (!node) return false;
    list->erase(node);
    return true;
}

bool idSetContains(const TCS_ID_SET& set, const TCS_ID& id)
{
    return set.count(id) != 0;
}

bool idSetErase(TCS_ID_SET& set, const TCS_ID& id)
{
    return set.erase(id) != 0;
}

void idSetToList(const TCS_ID_SET& set, UTList* list)
{
    list->clear();
    for (const TCS_ID& id : set) {
        auto* node = new TCS_ID_LIST_NODE;
        node->id = id;
        list->pushBack(node);
    }
}

// Nodes with a null entity are skipped.
TCS_ENTITY* findEntityInList(const UTList* list, const TCS_ID& id)
{
    for (UTListNode* n = list->head; n; n = n->next) {
        TCS_ENTITY* entity = static_cast<TCS_ENTITY_LIST_NODE*>(n)->entity;
        if (entity && entity->getId() == id) return entity;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Target status names and type ownership

namespace {

// Codes start at -1, so a code's index is code + 1. The 33 names cover codes -1 through 31.
constexpr int32_t kFirstStatus = -1;
const char* const kStatusNames[] = {
    "StatNil",          "StatRunning",        "StatExecBreak",       "StatStepped",
    "StatException",    "StatHalted",         "StatExited",          "StatTerminated",
    "StatNoProcess",    "StatNeedInput",      "StatNeedDirCmd",      "StatHardBreak",
    "StatFailure",      "StatExecDone",       "StatSysCall",         "StatNewProcess",
    "StatPollAgain",    "StatStepping",       "StatProfFull",        "StatReset",
    "StatIllegal1",     "StatIllegal2",       "StatPending",         "StatGroupHalted",
    "StatSystemHalted", "StatMappingChanged", "StatNeedCheckStatus", "StatSystemResumed",
    "StatZombie",       "StatTraceBegin",     "StatTraceEnd",        "StatNoAccess",
    "StatPowerOff",
};
constexpr int32_t kStatusCount = static_cast<int32_t>(sizeof(kStatusNames) / sizeof(kStatusNames[0]));

bool validType(uint32_t type)
{
    return type != TCS_ENTITY_INVALID && type < TCS_ENTITY_MAX;
}

}  // namespace

const char* statusName(int32_t code)
{
    // For example, code 5 reads index 6, "StatExited".
    if (code >= kFirstStatus && code < kFirstStatus + kStatusCount) return kStatusNames[code - kFirstStatus];
    // Every unknown code is formatted into this one static buffer, so each call overwrites the
    // text the previous unknown code returned.
    static char unknown[32];
    (void)gen_snprintf(unknown, sizeof unknown, "Unknown status %d", code);
    return unknown;
}

int32_t statusFromName(const char* name)
{
    // The "Stat" prefix is matched without regard to case, but the rest must match exactly. So
    // "statRunning" gives 0 and "StatRUNNING" gives -1.
    if (!name || gen_strncasecmp(name, "Stat", 4) != 0) return -1;
    const char* rest = name + 4;
    // Index 0 is "StatNil", which gives -1 like any unknown text.
    for (int32_t i = 1; i < kStatusCount; ++i)
        if (std::strcmp(rest, kStatusNames[i] + 4) == 0) return i + kFirstStatus;
    return -1;
}

// A group can own any valid type, including another group. A group can be owned only by a debugger
// or a remote. Otherwise a type owns only types numbered after it in the entity enum.
bool canOwn(uint32_t ownerType, uint32_t ownedType)
{
    if (!validType(ownerType) || !validType(ownedType)) {
        gen_warning("Attempting to determine TCS_ENTITY_TYPE ownership of an invalid type.\n");
        return false;
    }
    if (ownerType == TCS_ENTITY_GROUP) return true;
    if (ownedType == TCS_ENTITY_GROUP)
        return ownerType == TCS_ENTITY_DEBUGGER || ownerType == TCS_ENTITY_REMOTE;
    return ownedType > ownerType;
}
