// Entity records, entity arrays, the entity store and its update reduction,
// the identifier collections, status names and type ownership.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_switch.h"
#include "shared/libcxxutil/ut_list.h"
#include "support/message_capture.h"
#include "support/test_support.h"
#include "tcserv/tcs_entity.h"
#include "tcserv/tcs_entity_names.h"

namespace {

// Four ids shared by the tests. kThr1, kAdr1 and kCpu1 all carry the number 1, so the tests that
// tell them apart show that an id's kind is part of what identifies it.
const TCS_ID kThr1{1u, TCS_ENTITY_THREAD};
const TCS_ID kThr2{2u, TCS_ENTITY_THREAD};
const TCS_ID kAdr1{1u, TCS_ENTITY_ADDRESS_SPACE};
const TCS_ID kCpu1{1u, TCS_ENTITY_CPU};

// Builds a non-partial, non-death entity, since the third and fourth constructor arguments are the
// partial and death flags. The parent defaults to the invalid id.
TCS_ENTITY full(const TCS_ID& id, const TCS_ID& parent = TCS_ID_Invalid)
{
    return TCS_ENTITY(id, parent, false, false);
}

// A full thread entity of the given number with the items N (u32) and B.
TCS_ENTITY thread(uint32_t n, uint32_t value, bool flag = true)
{
    // Every entity built here hangs under kAdr1 and holds exactly two items. That makes thread(n,
    // v) the expected full stored state in the store tests.
    TCS_ENTITY e = full(TCS_ID(n, TCS_ENTITY_THREAD), kAdr1);
    e.setUint32("N", value);
    e.setBool("B", flag);
    return e;
}

// Collects only the numeric part of each id, in array order. The kind and the uniquifier are
// dropped, so a CPU 1 and a thread 1 give the same number.
std::vector<uint64_t> idsOf(const TCS_ENTITY_ARRAY& a)
{
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < a.count(); ++i) ids.push_back(a[i].getId().getId());
    return ids;
}

// Sets a switch for one test and puts its value back.
class SwitchGuard {
public:
    // The old value is read before the switch is set, so the destructor can put back whatever was
    // there. Copying is deleted so the value is restored exactly once.
    SwitchGuard(GSwitch* sw, int value) : sw_(sw), old_(GSwitch_Get(sw))
    {
        kvt_test::MessageCapture quiet;  // changing a used switch warns
        GSwitch_Set(sw, value);
    }
    ~SwitchGuard()
    {
        kvt_test::MessageCapture quiet;
        GSwitch_Set(sw_, old_);
    }
    SwitchGuard(const SwitchGuard&) = delete;
    SwitchGuard& operator=(const SwitchGuard&) = delete;

private:
    GSwitch* sw_;
    int old_;
};

// Counts the blocks of the allocation hooks that are live while installed.
class LiveBlocks {
public:
    // The hooks are plain function pointers, so the lambdas cannot capture anything and count
    // through the static live. Allocation counts a non-null result. Realloc counts a null block as
    // a new allocation and a size of zero or less as a free; a resize of an existing block leaves
    // the count alone. Free counts only non-null blocks.
    LiveBlocks()
        : alloc_(gen_alloc_hook,
                 [](uint64_t c, uint64_t s) {
                     void* p = gen_default_alloc(c, s);
                     if (p) ++live;
                     return p;
                 }),
          realloc_(gen_realloc_hook,
                   [](void* b, int64_t s) {
                       void* p = gen_default_realloc(b, s);
                       if (!b && p) ++live;
                       if (b && s <= 0) --live;
                       return p;
                   }),
          free_(gen_free_hook, [](void* b) {
              if (b) --live;
              gen_default_free(b);
          })
    {
        // Reset after the hooks are in place, so blocks that already existed are not counted as
        // live. A block freed while installed still lowers the count.
        live = 0;
    }
    static inline int64_t live = 0;

private:
    kvt_test::ScopedHook<gen_alloc_fn> alloc_;
    kvt_test::ScopedHook<gen_realloc_fn> realloc_;
    kvt_test::ScopedHook<gen_free_fn> free_;
};

// ---- Records -------------------------------------------------------------------

TEST(TcsEntityTest, GettersGiveTheDefaultOfTheEntityKind)
{
    // The last two getter arguments are defaults: the first is used for a partial entity and the
    // second for a full one. So when N is missing, partial gives 1 and whole gives 2, and the
    // getter returns false. A null out-pointer still yields false without a write.
    TCS_ENTITY partial(kThr1, kAdr1, true, false);
    TCS_ENTITY whole = full(kThr1, kAdr1);
    uint32_t v = 0;
    EXPECT_FALSE(partial.getUint32("N", &v, 1, 2));
    EXPECT_EQ(v, 1u);
    EXPECT_FALSE(whole.getUint32("N", &v, 1, 2));
    EXPECT_EQ(v, 2u);
    EXPECT_FALSE(whole.getUint32("N", nullptr, 1, 2));

    whole.setUint32("N", 7);
    whole.setUint64("W", 0x123456789ULL);
    whole.setString("S", "text");
    // A null text is stored as an item of its own. Reading it succeeds and gives a null string,
    // unlike the missing Y, which gives the full-entity default "f".
    whole.setString("Z", nullptr);
    whole.setTcsId("T", kCpu1);
    whole.setBool("B", true);
    EXPECT_TRUE(whole.getUint32("N", &v, 1, 2));
    EXPECT_EQ(v, 7u);
    uint64_t w = 0;
    EXPECT_TRUE(whole.getUint64("W", &w, 0, 0));
    EXPECT_EQ(w, 0x123456789ULL);
    UTString s;
    EXPECT_TRUE(whole.getString("S", &s, "p", "f"));
    EXPECT_STREQ(s.c_str(), "text");
    EXPECT_TRUE(whole.getString("Z", &s, "p", "f"));
    EXPECT_TRUE(s.isNull());
    EXPECT_FALSE(whole.getString("Y", &s, "p", "f"));
    EXPECT_STREQ(s.c_str(), "f");
    TCS_ID t;
    EXPECT_TRUE(whole.getTcsId("T", &t, TCS_ID_Invalid, TCS_ID_Invalid));
    EXPECT_EQ(t, kCpu1);
    bool b = false;
    EXPECT_TRUE(whole.getBool("B", &b, false, false));
    EXPECT_TRUE(b);
    // Names are exact: case decides, and each kind has its own names.
    EXPECT_FALSE(whole.getUint32("n", &v, 1, 2));
    EXPECT_FALSE(whole.getBool("N", &b, false, false));
    // Six items: N, W, S, Z, T and B. The null-text Z counts like any other item.
    EXPECT_EQ(whole.itemCount(), 6u);
    EXPECT_EQ(whole.getEntityType(), TCS_ENTITY_THREAD);
    EXPECT_EQ(whole.getParent(), kAdr1);
    EXPECT_TRUE(partial.isPartial());
    EXPECT_FALSE(whole.isDeath());
}

// Slots grow 1, 2, 4; replacing a value takes no slot; a copy has slots
// equal to its count, an assigned entity the source's slots.
TEST(TcsEntityTest, SlotsGrowByDoublingAndFollowCopies)
{
    // Each new name takes a slot, so the capacity goes 1, 2, 4 as the three bools are added.
    TCS_ENTITY e = full(kThr1);
    std::vector<uint32_t> slots;
    for (const char* name : {"A", "B", "C"}) {
        e.setBool(name, true);
        slots.push_back(e.boolItems().slots());
    }
    EXPECT_EQ(slots, (std::vector<uint32_t>{1, 2, 4}));
    e.setBool("B", false);
    EXPECT_EQ(e.boolItems().count(), 3u);
    EXPECT_EQ(e.boolItems().slots(), 4u);

    // The copy allocates just its count of 3 slots. The assignment below reuses the source's 4
    // slots and drops the target's own string item.
    const TCS_ENTITY copy(e);
    EXPECT_EQ(copy.boolItems().count(), 3u);
    EXPECT_EQ(copy.boolItems().slots(), 3u);
    EXPECT_EQ(copy, e);

    TCS_ENTITY assigned = full(kThr2);
    assigned.setString("S", "gone");
    assigned = e;
    EXPECT_EQ(assigned.boolItems().slots(), 4u);
    EXPECT_EQ(assigned.stringItems().count(), 0u);
    EXPECT_EQ(assigned, e);

    // Assignment through a reference to itself must leave the items intact. B keeps the false set
    // earlier.
    TCS_ENTITY& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned, e);
    bool b = true;
    EXPECT_TRUE(assigned.getBool("B", &b, true, true));
    EXPECT_FALSE(b);
}

// Equality compares id, parent, death flag and each item by kind and name. The partial flag is
// ignored, a null text equals an empty one, and all invalid ids compare equal.
TEST(TcsEntityTest, Equality)
{
    auto base = [] {
        TCS_ENTITY e = full(kThr1, kAdr1);
        e.setUint32("N", 5);
        e.setString("S", "");
        e.setTcsId("T", TCS_ID(3u, TCS_ENTITY_INVALID));
        return e;
    };
    struct Case {
        const char* name;
        TCS_ENTITY other;
        bool equal;
    };
    std::vector<Case> cases;
    cases.push_back({"same", base(), true});
    {
        TCS_ENTITY e(kThr1, kAdr1, true, false);
        e.setUint32("N", 5);
        e.setString("S", nullptr);        // null equals empty
        e.setTcsId("T", TCS_ID_Invalid);  // every invalid id is equal
        cases.push_back({"partial flag, null text, other invalid id", e, true});
    }
    {
        TCS_ENTITY e = base();
        e.setUint32("N", 6);
        cases.push_back({"changed value", e, false});
    }
    {
        TCS_ENTITY e = base();
        e.setBool("B", false);
        cases.push_back({"extra item", e, false});
    }
    {
        TCS_ENTITY e(kThr1, kAdr1, false, true);
        e.setUint32("N", 5);
        e.setString("S", "");
        e.setTcsId("T", TCS_ID_Invalid);
        cases.push_back({"death", e, false});
    }
    {
        TCS_ENTITY e = full(kThr1, kCpu1);
        e.setUint32("N", 5);
        e.setString("S", "");
        e.setTcsId("T", TCS_ID_Invalid);
        cases.push_back({"parent", e, false});
    }
    {
        TCS_ENTITY e = full(kThr1, kAdr1);
        e.setUint32("M", 5);
        e.setString("S", "");
        e.setTcsId("T", TCS_ID_Invalid);
        cases.push_back({"other name", e, false});
    }
    // Each case is compared in both directions, so the relation must be symmetric.
    const TCS_ENTITY b = base();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(b == c.other, c.equal);
        EXPECT_EQ(c.other == b, c.equal);
    }
}

// The update is partial and a death entity, yet into keeps its own flags. The parent and items
// come from the update: N and S are replaced, W is added and B is kept, giving 4 items.
TEST(TcsEntityTest, MergeTakesParentAndItemsButNotFlags)
{
    TCS_ENTITY into = thread(1, 5);
    into.setString("S", "old");
    TCS_ENTITY update(kThr1, kCpu1, true, true);
    update.setUint32("N", 6);
    update.setString("S", "new");
    update.setUint64("W", 9);
    EXPECT_TRUE(into.mergeFrom(update));
    EXPECT_EQ(into.getParent(), kCpu1);
    EXPECT_FALSE(into.isPartial());
    EXPECT_FALSE(into.isDeath());
    uint32_t n = 0;
    EXPECT_TRUE(into.getUint32("N", &n, 0, 0));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(into.itemCount(), 4u);  // N, B, S, W

    // Merging a different id (thread 2 into thread 1) returns false and changes nothing. It
    // reports exactly one message, with code 4.
    kvt_test::MessageCapture cap;
    const TCS_ENTITY before = into;
    EXPECT_FALSE(into.mergeFrom(thread(2, 1)));
    EXPECT_EQ(into, before);
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_EQ(cap.messages()[0].code, 4u);
    EXPECT_EQ(cap.messages()[0].text, "Entity id mismatch when merging from one entity into another.");
}

// ---- Arrays --------------------------------------------------------------------

TEST(TcsEntityArrayTest, GrowsFromSixteenAndFindsByIdAndType)
{
    // An empty array has no storage. The first add reserves 16 slots, and the 17th doubles them to
    // 32.
    TCS_ENTITY_ARRAY a;
    EXPECT_EQ(a.entitySlots(), 0u);
    for (uint32_t i = 1; i <= 17; ++i) {
        a.add(thread(i, i));
        if (i == 1) {
            EXPECT_EQ(a.entitySlots(), 16u);
        }
    }
    EXPECT_EQ(a.entitySlots(), 32u);
    a.add(full(kCpu1));
    a.add(a[0]);  // an entity of the array itself, added while the array grows
    EXPECT_EQ(a.count(), 19u);
    // The self-added entity at index 18 is an independent copy equal to thread(1, 1), even though
    // its source lives inside the same storage.
    EXPECT_EQ(a[18], thread(1, 1));
    EXPECT_EQ(a.countOfType(TCS_ENTITY_THREAD), 18u);
    // findById matches the kind as well as the number: kCpu1 and kThr1 are both number 1 but find
    // different entities. For the duplicated thread 1 it returns the first match, index 0, not
    // index 18.
    EXPECT_EQ(a.findById(kCpu1), &a[17]);
    EXPECT_EQ(a.findById(kThr1), &a[0]);
    EXPECT_EQ(a.findById(TCS_ID(99u, TCS_ENTITY_THREAD)), nullptr);

    // n starts at 7 to show that the count is always written. With no match the result is null and
    // n is 0.
    uint32_t n = 7;
    auto cpus = a.filterByType(TCS_ENTITY_CPU, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(cpus[0], &a[17]);
    EXPECT_EQ(a.filterByType(TCS_ENTITY_GROUP, &n), nullptr);
    EXPECT_EQ(n, 0u);

    // A copy keeps the source's 32 slots. clear releases the storage back to 0 slots and leaves
    // the source untouched.
    TCS_ENTITY_ARRAY copy(a);
    EXPECT_EQ(copy.entitySlots(), 32u);
    EXPECT_EQ(idsOf(copy), idsOf(a));
    copy.clear();
    EXPECT_EQ(copy.count(), 0u);
    EXPECT_EQ(copy.entitySlots(), 0u);
    EXPECT_EQ(a.count(), 19u);
}

// removeAt moves the last entity into the removed slot; pointers that do not
// name an entity of the array are refused.
TEST(TcsEntityArrayTest, RemoveAndReplaceAt)
{
    // Expected ids follow the move-last-into-hole rule. For example, removing index 0 of {1,2,3}
    // moves 3 into slot 0, giving {3,2}.
    struct Case {
        const char* name;
        uint32_t size;
        int32_t removeIndex;  // -1: a pointer from another array
        bool removed;
        std::vector<uint64_t> after;
    };
    const Case cases[] = {
        {"first of three", 3, 0, true, {3, 2}},     {"middle of three", 3, 1, true, {1, 3}},
        {"last of three", 3, 2, true, {1, 2}},      {"only one", 1, 0, true, {}},
        {"past the count", 3, 3, false, {1, 2, 3}}, {"other array", 3, -1, false, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCS_ENTITY_ARRAY a;
        for (uint32_t i = 1; i <= c.size; ++i) a.add(thread(i, i));
        // other is a separate copy, so &other[0] is never inside a's storage.
        TCS_ENTITY_ARRAY other(a);
        const TCS_ENTITY* where = c.removeIndex < 0 ? &other[0] : a.entities() + c.removeIndex;
        EXPECT_EQ(a.removeAt(where), c.removed);
        EXPECT_EQ(idsOf(a), c.after);
    }

    TCS_ENTITY_ARRAY a;
    a.add(thread(1, 1));
    a.add(thread(2, 2));
    // This points 8 bytes into a's storage, inside it but not at an entity's start. Both removeAt
    // and replaceAt must refuse it, as they refuse null.
    const auto* misaligned =
        reinterpret_cast<const TCS_ENTITY*>(reinterpret_cast<const char*>(a.entities()) + 8);
    EXPECT_FALSE(a.removeAt(misaligned));
    EXPECT_FALSE(a.removeAt(nullptr));
    EXPECT_FALSE(a.replaceAt(misaligned, thread(9, 9)));
    EXPECT_TRUE(a.replaceAt(&a[1], thread(9, 9)));
    EXPECT_EQ(idsOf(a), (std::vector<uint64_t>{1, 9}));
    // Replacing an entity with itself succeeds and keeps its value.
    EXPECT_TRUE(a.replaceAt(&a[0], a[0]));
    EXPECT_EQ(a[0], thread(1, 1));
}

// The removed entity's items are freed at once, not when the array goes.
TEST(TcsEntityArrayTest, RemoveAtFreesTheRemovedEntity)
{
    // addOne's temporary entity is freed when the lambda returns, so each call leaves only the
    // array's copy live. perEntity is therefore the block count of one stored entity.
    LiveBlocks blocks;
    {
        TCS_ENTITY_ARRAY a;
        auto addOne = [&a](uint32_t n) {
            TCS_ENTITY e = thread(n, n);
            e.setString("S", "a text of its own");
            e.setUint64("W", n);
            a.add(e);
        };
        addOne(1);
        addOne(2);
        const int64_t before = LiveBlocks::live;
        addOne(3);
        const int64_t perEntity = LiveBlocks::live - before;
        ASSERT_GT(perEntity, 0);
        // Removing entity 1 frees its blocks at once. Entity 3 is moved into slot 0, so the count
        // drops back to what it was before entity 3 was added.
        ASSERT_TRUE(a.removeAt(&a[0]));
        EXPECT_EQ(LiveBlocks::live, before);
        // Slot 1 still holds entity 2. Removing it drops another perEntity blocks, leaving only
        // entity 3.
        ASSERT_TRUE(a.removeAt(&a[1]));
        EXPECT_EQ(LiveBlocks::live, before - perEntity);
    }
    // When the array goes out of scope, the last entity's blocks go too, and the count returns to
    // 0.
    EXPECT_EQ(LiveBlocks::live, 0);
}

// ---- Store ---------------------------------------------------------------------

TEST(TcsEntityStoreTest, InsertOrUpdate)
{
    // Inserting an id the store lacks returns true but reports modified false. The const cast lets
    // the address of the temporary be taken for the call.
    auto store = TCS_ENTITY_STORE::buildStore(TCS_ENTITY_ARRAY());
    bool modified = true;
    EXPECT_TRUE(store->insertOrUpdate(&static_cast<const TCS_ENTITY&>(thread(1, 5)), &modified));
    EXPECT_FALSE(modified);

    struct Case {
        const char* name;
        TCS_ENTITY entity;
        bool changed, modified;
        TCS_ENTITY stored;
    };
    // The expected result of the partial case is built with the same merge the store is expected
    // to use. That gives thread(1, 6) with parent kCpu1 and both flags off.
    TCS_ENTITY partial(kThr1, kCpu1, true, false);
    partial.setUint32("N", 6);
    TCS_ENTITY merged = thread(1, 6);
    (void)merged.mergeFrom(partial);
    const TCS_ENTITY death(kThr1, kAdr1, false, true);
    // A repeat of the stored entity changes nothing. A different full entity or a death entity
    // replaces it, and a partial entity is merged. In every case the store still holds one entity.
    const Case cases[] = {
        {"equal full", thread(1, 5), false, false, thread(1, 5)},
        {"other full", thread(1, 6), true, true, thread(1, 6)},
        {"partial merges", partial, true, true, merged},
        {"death replaces", death, true, true, death},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a fresh store releases the previous one, so each case starts from the single
        // stored thread(1, 5).
        store = TCS_ENTITY_STORE::buildStore(TCS_ENTITY_ARRAY());
        EXPECT_TRUE(store->insertOrUpdate(&static_cast<const TCS_ENTITY&>(thread(1, 5)), &modified));
        EXPECT_EQ(store->insertOrUpdate(&c.entity, &modified), c.changed);
        EXPECT_EQ(modified, c.modified);
        ASSERT_NE(store->lookup(kThr1), nullptr);
        EXPECT_EQ(*store->lookup(kThr1), c.stored);
        EXPECT_EQ(store->size(), 1u);
    }
    // The death entity from the last case stays stored. Only removeEntity takes it out, and a
    // second removal finds nothing.
    EXPECT_EQ(store->lookup(kThr1)->isDeath(), true);
    EXPECT_TRUE(store->removeEntity(kThr1));
    EXPECT_FALSE(store->removeEntity(kThr1));
    EXPECT_EQ(store->lookup(kThr1), nullptr);
    // destroyStore takes the pointer by reference and leaves it null.
    TCS_ENTITY_STORE::destroyStore(store);
    EXPECT_EQ(store, nullptr);
}

TEST(TcsEntityStoreTest, NullArgumentsAreFatal)
{
    // Each null argument hits an assertion in a child process, which exits with status 1 and the
    // assertion text on standard error.
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        kvt_test::ChildResult r = kvt_test::runInChild([which] {
            TCS_ENTITY_STORE store;
            bool modified = false;
            const TCS_ENTITY e = thread(1, 1);
            if (which == 0)
                (void)store.insertOrUpdate(nullptr, &modified);
            else
                (void)store.insertOrUpdate(&e, nullptr);
            return 0;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(which == 0 ? "assertion: tcs_entity != NULL" : "assertion: modified != NULL"),
                  std::string::npos)
            << r.err;
    }
}

// A batch that repeats the stored state shrinks to what changed; entities
// around the removed ones, including one moved in from the end, are kept.
TEST(TcsEntityStoreTest, ApplyUpdatesReducesToWhatChanged)
{
    TCS_ENTITY_ARRAY initial;
    for (uint32_t i = 1; i <= 6; ++i) initial.add(thread(i, i));
    std::unique_ptr<TCS_ENTITY_STORE> store;
    TCS_ENTITY_ARRAY first(initial);
    // With a null store pointer, applyUpdates builds the store from the batch, and every entity in
    // the batch stays whole.
    TCS_ENTITY_STORE::applyUpdates(store, first, true);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->size(), 6u);
    EXPECT_EQ(idsOf(first), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));  // new: kept whole
    EXPECT_FALSE(first[0].isPartial());

    struct Case {
        const char* name;
        std::vector<uint32_t> changed;  // numbers whose N becomes 100 + n
        std::vector<uint64_t> left;
    };
    // After the update, the batch holds only the changed numbers. Removals move later entities
    // into emptied slots, so the listed order is sorted before comparison and only the members are
    // checked.
    const Case cases[] = {
        {"nothing changed", {}, {}},           {"one in the middle", {3}, {3}},
        {"first and last", {1, 6}, {1, 6}},    {"all but the first", {2, 3, 4, 5, 6}, {6, 2, 5, 3, 4}},
        {"every other", {2, 4, 6}, {6, 2, 4}}, {"the last two", {5, 6}, {5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TCS_ENTITY_STORE> s = TCS_ENTITY_STORE::buildStore(initial);
        TCS_ENTITY_ARRAY batch;
        for (uint32_t i = 1; i <= 6; ++i) {
            const bool change = std::find(c.changed.begin(), c.changed.end(), i) != c.changed.end();
            batch.add(thread(i, change ? 100 + i : i));
        }
        TCS_ENTITY_STORE::applyUpdates(s, batch, true);
        std::vector<uint64_t> left = idsOf(batch);
        std::vector<uint64_t> want = c.left;
        std::sort(left.begin(), left.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(left, want);
        for (uint32_t i = 0; i < batch.count(); ++i) {
            // Each one left is a partial entity with only the changed item.
            const uint32_t n = static_cast<uint32_t>(batch[i].getId().getId());
            // A reduced entry keeps its id and parent, is marked partial, and carries only the
            // changed N. The store meanwhile holds the full updated entity.
            TCS_ENTITY want1(batch[i].getId(), kAdr1, true, false);
            want1.setUint32("N", 100 + n);
            EXPECT_EQ(batch[i], want1);
            EXPECT_TRUE(batch[i].isPartial());
            EXPECT_EQ(*s->lookup(batch[i].getId()), thread(n, 100 + n));
        }
    }
}

TEST(TcsEntityStoreTest, ApplyUpdatesWithoutDifference)
{
    std::unique_ptr<TCS_ENTITY_STORE> store = TCS_ENTITY_STORE::buildStore(TCS_ENTITY_ARRAY());
    bool modified = false;
    // The stored thread 1 carries an extra item, Gone, that the batch's version lacks.
    TCS_ENTITY old = thread(1, 5);
    old.setString("Gone", "x");
    (void)store->insertOrUpdate(&old, &modified);
    (void)store->insertOrUpdate(&static_cast<const TCS_ENTITY&>(thread(2, 5)), &modified);

    // An old item missing from the new entity: no difference, so the store
    // takes the new entity whole and the batch keeps it; without reduce an
    // unchanged entity stays as an empty partial one.
    TCS_ENTITY_ARRAY batch;
    batch.add(thread(1, 5));
    batch.add(thread(2, 5));
    // Reduction is off here. The unchanged thread 2 is therefore not removed but left as an empty
    // partial entity, and thread 1 is kept whole.
    TCS_ENTITY_STORE::applyUpdates(store, batch, false);
    ASSERT_EQ(batch.count(), 2u);
    EXPECT_EQ(batch[0], thread(1, 5));
    EXPECT_FALSE(batch[0].isPartial());
    EXPECT_EQ(*store->lookup(kThr1), thread(1, 5));
    EXPECT_TRUE(batch[1].isPartial());
    EXPECT_EQ(batch[1].itemCount(), 0u);

    // A changed parent gives no difference either.
    TCS_ENTITY moved = full(kThr2, kCpu1);
    // Thread 2's items are the same as stored, but its parent moves from kAdr1 to kCpu1. The batch
    // keeps the whole entity.
    moved.setUint32("N", 5);
    moved.setBool("B", true);
    batch.clear();
    batch.add(moved);
    TCS_ENTITY_STORE::applyUpdates(store, batch, true);
    ASSERT_EQ(batch.count(), 1u);
    EXPECT_EQ(batch[0], moved);
    EXPECT_FALSE(batch[0].isPartial());
}

// A batch naming one id twice: the repeat of the stored state is dropped,
// the later change to it kept.
TEST(TcsEntityStoreTest, ApplyUpdatesWithOneIdTwice)
{
    // Both ids 1 and 2 are stored. The batch repeats both and then changes thread 1's N to 7.
    TCS_ENTITY_ARRAY initial;
    initial.add(thread(1, 1));
    initial.add(thread(2, 2));
    std::unique_ptr<TCS_ENTITY_STORE> store = TCS_ENTITY_STORE::buildStore(initial);
    TCS_ENTITY_ARRAY batch;
    batch.add(thread(1, 1));
    batch.add(thread(2, 2));
    batch.add(thread(1, 7));
    // The two repeats are dropped and only a partial thread 1 with N set to 7 remains. The store
    // ends with the full thread(1, 7).
    TCS_ENTITY_STORE::applyUpdates(store, batch, true);
    ASSERT_EQ(batch.count(), 1u);
    TCS_ENTITY want(kThr1, kAdr1, true, false);
    want.setUint32("N", 7);
    EXPECT_EQ(batch[0], want);
    EXPECT_EQ(*store->lookup(kThr1), thread(1, 7));
}

// With the switch on, death entities leave the store, including thread 3, which was never stored.
// With it off, both stay. Either way the batch keeps both deaths and thread 2 is untouched.
TEST(TcsEntityStoreTest, DeathEntitiesLeaveTheStoreWhileTheSwitchIsOn)
{
    for (int on = 0; on < 2; ++on) {
        SCOPED_TRACE(on);
        SwitchGuard sw(&gsw_TCSFixDeathEntityLeak, on);
        TCS_ENTITY_ARRAY initial;
        initial.add(thread(1, 1));
        initial.add(thread(2, 2));
        std::unique_ptr<TCS_ENTITY_STORE> store = TCS_ENTITY_STORE::buildStore(initial);
        TCS_ENTITY_ARRAY batch;
        batch.add(TCS_ENTITY(kThr1, kAdr1, false, true));
        batch.add(TCS_ENTITY(TCS_ID(3u, TCS_ENTITY_THREAD), kAdr1, false, true));
        TCS_ENTITY_STORE::applyUpdates(store, batch, true);
        EXPECT_EQ(batch.count(), 2u);
        EXPECT_TRUE(batch[0].isDeath());
        EXPECT_EQ(store->lookup(kThr1) != nullptr, on == 0);
        EXPECT_EQ(store->lookup(TCS_ID(3u, TCS_ENTITY_THREAD)) != nullptr, on == 0);
        EXPECT_NE(store->lookup(kThr2), nullptr);
    }
}

TEST(TcsEntityStoreTest, CollectOfTypeInIdentifierOrder)
{
    TCS_ENTITY_ARRAY initial;
    for (uint32_t n : {5u, 1u, 3u}) initial.add(thread(n, n));
    initial.add(full(kCpu1));
    initial.add(full(TCS_ID(2u, TCS_ENTITY_THREAD, 1)));
    // The store holds threads 5, 1 and 3, a CPU, and a thread 2 with uniquifier 1.
    std::unique_ptr<TCS_ENTITY_STORE> store = TCS_ENTITY_STORE::buildStore(initial);
    UTList list;
    list.pushBack(new TCS_ENTITY_LIST_NODE);  // whatever was there goes
    // The list is emptied first, so the node pushed above is gone. It is then filled with the
    // threads, ordered by number and then uniquifier: (1,0), (2,1), (3,0), (5,0). The CPU is left
    // out, and each node points at the store's own entity.
    store->collectOfType(&list, TCS_ENTITY_THREAD);
    std::vector<std::pair<uint64_t, int32_t>> got;
    for (UTListNode* n = list.head; n; n = n->next) {
        const TCS_ENTITY* e = static_cast<TCS_ENTITY_LIST_NODE*>(n)->entity;
        EXPECT_EQ(e, store->lookup(e->getId()));
        got.emplace_back(e->getId().getId(), e->getId().getUniquifier());
    }
    const std::vector<std::pair<uint64_t, int32_t>> want = {{1, 0}, {2, 1}, {3, 0}, {5, 0}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(list.count, 4u);
    EXPECT_EQ(findEntityInList(&list, TCS_ID(2u, TCS_ENTITY_THREAD, 1)),
              store->lookup(TCS_ID(2u, TCS_ENTITY_THREAD, 1)));
    EXPECT_EQ(findEntityInList(&list, kCpu1), nullptr);
    list.clear();
}

// ---- Identifier collections ------------------------------------------------------

TEST(TcsIdCollectionsTest, ArraysListsAndSets)
{
    // An empty id array allows every id, whether given as an empty vector or as a zero count with
    // a null pointer.
    EXPECT_TRUE(idArrayAllows(std::vector<TCS_ID>{}, kThr1));
    EXPECT_TRUE(idArrayAllows(std::vector<TCS_ID>{kCpu1, kThr1}, kThr1));
    EXPECT_FALSE(idArrayAllows(std::vector<TCS_ID>{kCpu1}, kThr1));
    EXPECT_TRUE(idArrayAllows(0, nullptr, kThr1));
    const TCS_ID two[] = {kCpu1, kThr2};
    EXPECT_TRUE(idArrayAllows(2, two, kThr2));
    EXPECT_FALSE(idArrayAllows(2, two, kThr1));

    UTList list;
    // For an empty list, the result is the third argument. For a non-empty list that argument no
    // longer matters: kAdr1 below is absent and gives false even with true.
    EXPECT_TRUE(idListContains(&list, kThr1, true));
    EXPECT_FALSE(idListContains(&list, kThr1, false));
    TCS_ID_SET set = {kThr2, kCpu1, kThr1, kAdr1};
    EXPECT_TRUE(idSetContains(set, kAdr1));
    EXPECT_TRUE(idSetErase(set, kAdr1));
    EXPECT_FALSE(idSetErase(set, kAdr1));
    EXPECT_FALSE(idSetContains(set, kAdr1));
    // The list follows the set's ordering, which puts kCpu1 ahead of both threads.
    idSetToList(set, &list);
    std::vector<TCS_ID> order;
    for (UTListNode* n = list.head; n; n = n->next) order.push_back(static_cast<TCS_ID_LIST_NODE*>(n)->id);
    EXPECT_EQ(order, (std::vector<TCS_ID>{kCpu1, kThr1, kThr2}));
    EXPECT_TRUE(idListContains(&list, kThr1, false));
    EXPECT_FALSE(idListContains(&list, kAdr1, true));
    EXPECT_TRUE(idListRemove(&list, kThr1));
    EXPECT_FALSE(idListRemove(&list, kThr1));
    EXPECT_EQ(list.count, 2u);
    list.clear();

    // A count of 1 with a null array hits an assertion, which ends the child with status 1. The
    // ternary returns 0 either way, so only the exit status is tested.
    kvt_test::ChildResult r =
        kvt_test::runInChild([] { return idArrayAllows(1, nullptr, TCS_ID()) ? 0 : 0; });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("assertion: data != NULL"), std::string::npos) << r.err;
}

// ---- Status names and ownership ---------------------------------------------------

TEST(TcsStatusTest, NamesAndCodes)
{
    // Every name reads back to its code; StatNil's code is -1 like any
    // unknown text.
    for (int32_t code = -1; code <= 31; ++code) {
        // Each code from -1 to 31 reads back through its name to itself, including -1 through
        // "StatNil".
        SCOPED_TRACE(code);
        EXPECT_EQ(statusFromName(statusName(code)), code);
    }
    EXPECT_STREQ(statusName(-1), "StatNil");
    EXPECT_STREQ(statusName(4), "StatHalted");
    EXPECT_STREQ(statusName(24), "StatMappingChanged");
    EXPECT_STREQ(statusName(31), "StatPowerOff");
    // Unknown codes are formatted into one shared buffer. The pointer kept here sees the text
    // change after the next unknown code.
    const char* unknown = statusName(32);
    EXPECT_STREQ(unknown, "Unknown status 32");
    EXPECT_STREQ(statusName(-2), "Unknown status -2");
    EXPECT_STREQ(unknown, "Unknown status -2");  // one buffer, overwritten

    struct Case {
        const char* text;
        int32_t code;
    };
    // The "Stat" prefix is matched without regard to case, but the rest must match exactly.
    // "statHalted" gives 4, "StatHALTED" gives -1, and a trailing space, a missing prefix, a bare
    // or cut prefix, an empty text and a null pointer all give -1.
    const Case cases[] = {
        {"statHalted", 4}, {"STATPowerOff", 31}, {"StatHALTED", -1}, {"StatHalted ", -1}, {"Halted", -1},
        {"Stat", -1},      {"St", -1},           {"", -1},           {nullptr, -1},       {"StatRunning", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(statusFromName(c.text), c.code);
    }
}

TEST(TcsOwnershipTest, CanOwn)
{
    struct Case {
        uint32_t owner, owned;
        bool result;
    };
    // Ownership is not symmetric: a CPU can own a thread but not the reverse. A group can own
    // another group, but a CPU cannot own a CPU.
    const Case cases[] = {
        {TCS_ENTITY_CPU, TCS_ENTITY_THREAD, true},
        {TCS_ENTITY_THREAD, TCS_ENTITY_CPU, false},
        {TCS_ENTITY_REMOTE, TCS_ENTITY_GROUP, true},
        {TCS_ENTITY_DEBUGGER, TCS_ENTITY_GROUP, true},
        {TCS_ENTITY_CPU, TCS_ENTITY_GROUP, false},
        {TCS_ENTITY_GROUP, TCS_ENTITY_DEBUGGER, true},
        {TCS_ENTITY_GROUP, TCS_ENTITY_GROUP, true},
        {TCS_ENTITY_CPU, TCS_ENTITY_CPU, false},
        {TCS_ENTITY_DEBUGGER, TCS_ENTITY_THREAD, true},
        {TCS_ENTITY_ADDRESS_SPACE, TCS_ENTITY_APPLICATION, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " owns " + std::to_string(c.owned));
        EXPECT_EQ(canOwn(c.owner, c.owned), c.result);
    }
    // An invalid owner and an out-of-range owned type each return false and log the same message
    // once, so exactly two texts are captured.
    kvt_test::MessageCapture cap;
    EXPECT_FALSE(canOwn(TCS_ENTITY_INVALID, TCS_ENTITY_THREAD));
    EXPECT_FALSE(canOwn(TCS_ENTITY_GROUP, TCS_ENTITY_MAX));
    const std::vector<std::string> want(
        2, "Attempting to determine TCS_ENTITY_TYPE ownership of an invalid type.\n");
    EXPECT_EQ(cap.texts(), want);
}

// Each attribute-name constant's text is its own spelling.
TEST(TcsAttributeNamesTest, TextIsTheSpelling)
{
    std::vector<std::string> names;
// Each attribute macro expands the collector once per name, so the order of the expansions below
// sets which names come first and last.
#define TCS_TEST_COLLECT(name) names.push_back(name);
    TCS_ATTRIBUTES_DEBUGGER(TCS_TEST_COLLECT)
    TCS_ATTRIBUTES_REMOTE(TCS_TEST_COLLECT)
    TCS_ATTRIBUTES_CPU(TCS_TEST_COLLECT)
    TCS_ATTRIBUTES_APPLICATION_SHARED(TCS_TEST_COLLECT)
    TCS_ATTRIBUTES_APPLICATION(TCS_TEST_COLLECT)
    TCS_ATTRIBUTES_ADDRESS_SPACE(TCS_TEST_COLLECT)
    TCS_ATTRIBUTES_THREAD(TCS_TEST_COLLECT)
    TCS_ATTRIBUTES_GROUP(TCS_TEST_COLLECT)
#undef TCS_TEST_COLLECT
    EXPECT_EQ(names.front(), "DBG_DebuggerMajorVersion");
    EXPECT_EQ(names.back(), "GRP_StepsIndividual");
    EXPECT_STREQ(THR_Status, "THR_Status");
    // Besides the attribute names, the CPU status-value name table is checked at index 4.
    EXPECT_STREQ(CPU_PrmStatusValueNames[4], "NOTSUPPORTED");
}

}  // namespace
