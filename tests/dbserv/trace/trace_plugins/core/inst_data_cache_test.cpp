// The instruction data cache over a counting decoder: next links, the map
// check on opcode changes, address spaces, the pool flush and failed
// decodes.
#include "dbserv/trace/trace_plugins/core/inst_data_cache.h"

#include <gtest/gtest.h>

#include <map>

#include "dbserv/trace/ts_types.h"

namespace {

// Decodes any opcode as a 4-byte instruction whose flags are the opcode's
// low bits; addresses in `missing` cannot be read.
struct CountingDecoder {
    int decodes = 0;
    std::map<uint64_t, bool> missing;
    InstDataCache* cache = nullptr;

    static void decode(void* context, const TS_Packet* p, InstData* out)
    {
        auto* self = static_cast<CountingDecoder*>(context);
        ++self->decodes;
        if (self->missing.count(p->address)) {
            self->cache->setOpcodeMiss();
            return;
        }
        out->size = 4;
        out->flags = static_cast<uint16_t>(p->u.instr.opcode & 0xFFFF);
    }
};

TS_Packet instr(uint64_t address, uint32_t opcode = 0x20)
{
    TS_Packet p;
    p.type = TS_PKT_INSTRUCTION;
    p.address = address;
    p.u.instr.opcode = opcode;
    p.u.instr.is16bit = 4;
    return p;
}

class InstDataCacheTest : public ::testing::Test {
protected:
    InstDataCacheTest() : cache_(&CountingDecoder::decode, &dec_) { dec_.cache = &cache_; }
    const InstDataEntry* look(uint64_t address, uint32_t opcode = 0x20)
    {
        const TS_Packet p = instr(address, opcode);
        return cache_.lookup(&p);
    }
    CountingDecoder dec_;
    InstDataCache cache_;
};

TEST_F(InstDataCacheTest, NextLinksAndAddressSpacesAvoidDecodingAgain)
{
    for (int loop = 0; loop < 3; ++loop)
        for (uint64_t a = 0x100; a < 0x110; a += 4) EXPECT_EQ(look(a)->data.size, 4);
    EXPECT_EQ(dec_.decodes, 4);
    EXPECT_EQ(cache_.used(), 4u);

    InstDataCursor* other = cache_.registerCursor(this);
    other->entry = const_cast<InstDataEntry*>(cache_.cursor());
    ASSERT_TRUE(cache_.selectAddressSpace(7));
    EXPECT_FALSE(cache_.selectAddressSpace(7));
    EXPECT_EQ(other->entry, cache_.sentinel());
    look(0x100);  // another address space decodes anew
    EXPECT_EQ(dec_.decodes, 5);
    ASSERT_TRUE(cache_.selectAddressSpace(0));
    for (uint64_t a = 0x100; a < 0x110; a += 4) look(a);
    EXPECT_EQ(dec_.decodes, 5);
    cache_.unregisterCursor(other);
    delete other;
}

TEST_F(InstDataCacheTest, ChangedOpcodeIsDecodedAgainFromTheMapButNotThroughANextLink)
{
    const InstDataEntry* before = look(0x0FC);
    const InstDataEntry* old = look(0x100, 0x20);
    look(0x200);  // leaves the straight line
    const InstDataEntry* changed = look(0x100, 0x40);
    EXPECT_NE(changed, old);
    EXPECT_EQ(changed->data.flags, 0x40);
    EXPECT_EQ(dec_.decodes, 4);
    // 0x0FC is found in the map; its next link still names the old entry.
    EXPECT_EQ(look(0x0FC), before);
    EXPECT_EQ(look(0x100, 0x40), old);
    // A search of the map finds the new entry.
    ASSERT_TRUE(cache_.selectAddressSpace(1));
    ASSERT_TRUE(cache_.selectAddressSpace(0));
    EXPECT_EQ(look(0x100, 0x40), changed);
    EXPECT_EQ(dec_.decodes, 4);
}

TEST_F(InstDataCacheTest, FailedDecodeLeavesTheCursorAtTheSentinel)
{
    dec_.missing[0x300] = true;
    look(0x100);
    const InstDataEntry* e = look(0x300);
    EXPECT_EQ(e, cache_.sentinel());
    EXPECT_EQ(e->data.size, 0);
    EXPECT_EQ(cache_.cursor(), cache_.sentinel());
    EXPECT_EQ(cache_.used(), 1u);
    look(0x300);  // not cached: decoded again
    EXPECT_EQ(dec_.decodes, 3);
    look(0x100);  // found through the map
    EXPECT_EQ(dec_.decodes, 3);
}

TEST_F(InstDataCacheTest, FullPoolFlushesAndTheNextDecodeLandsInEntryZero)
{
    for (uint32_t i = 0; i < INST_DATA_CACHE_ENTRIES; ++i) look(uint64_t{i} * 4);
    EXPECT_EQ(cache_.used(), INST_DATA_CACHE_ENTRIES);
    const InstDataEntry* e = look(0x10000000);
    EXPECT_EQ(e, &cache_.pool()[0]);
    EXPECT_EQ(cache_.used(), 1u);
    look(0);  // flushed: decoded again
    EXPECT_EQ(dec_.decodes, static_cast<int>(INST_DATA_CACHE_ENTRIES) + 2);
}

}  // namespace
