// Opcode caches: block placement, gathering across blocks, recency and the
// size limit, byte order, pokes, address spaces, host-file names, and the
// bytestream cache's kept-open file.

#include "dbserv/trace/trace_plugins/core/opcode_cache.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_task_interface.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "gtest/gtest.h"
#include "shared/gen_string.h"
#include "support/test_support.h"

namespace {

// Appends one copy of the range to the address space.
void addRange(TraceAddressSpaceInfo* as, const TraceMemRange& r)
{
    // ASSERT_TRUE in a void helper returns only from the helper on failure, so the calling test
    // keeps running. The range is handed over as an array of one.
    ASSERT_TRUE(as->addMemRanges(&r, 1));
}

// Serves the cache its address spaces: lookup by id scans the list in insertion order, and the
// first space added is reported as the supervisor.
class CodeAppInfo : public TraceAppInfo {
public:
    const TraceAddressSpaceInfo* findAddressSpaceById(uint64_t id) const override
    {
        // Linear scan; if two spaces share an id, the earlier one wins.
        for (const auto& as : spaces)
            if (as->_aid_tcs_id.getId() == id) return as.get();
        return nullptr;
    }
    const TraceAddressSpaceInfo* findSupervisor() const override
    {
        // CacheRig adds space 0 first, so that kernel space is what the supervisor query returns.
        return spaces.empty() ? nullptr : spaces[0].get();
    }

    // Each space lives in its own unique_ptr, so the pointer returned here stays valid when later
    // spaces grow the vector.
    TraceAddressSpaceInfo* addSpace(uint64_t id)
    {
        auto as = std::make_unique<TraceAddressSpaceInfo>();
        as->_aid_tcs_id = TCS_ID(id, TCS_ENTITY_ADDRESS_SPACE);
        spaces.push_back(std::move(as));
        return spaces.back().get();
    }
    std::vector<std::unique_ptr<TraceAddressSpaceInfo>> spaces;
};

// file_offset is the file byte that backs addr. For example, with a range at 0x10100 and offset
// 0x20, address 0x10180 reads file byte 0x20 + 0x80 = 0xA0.
TraceMemRange codeRange(uint64_t address, uint64_t size, uint64_t file_offset, const std::string& file)
{
    TraceMemRange r;
    r.addr = address;
    r.size = size;
    r.flags = TRACE_MEM_RANGE_CODE;
    r.file_offset_64 = file_offset;
    r.host_exec_name = gen_strdup(file.c_str());
    return r;
}

// File byte i is (i * 7 + 3) mod 256.
std::string codeFile(size_t n)
{
    // Because 7 is odd, any 256 consecutive bytes of this pattern are all different, so a read
    // from a wrong file offset almost always shows up. For example, byte 0x10 is 0x73.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

// Must match codeFile byte for byte. The tests compare what the cache returns against this.
uint8_t fileByte(uint64_t i)
{
    return static_cast<uint8_t>((i * 7 + 3) & 0xFF);
}

// Each rig has its own temporary directory, a code.bin of file_size bytes (0x4000 by default) and
// kernel space 0 with no ranges. Each test adds the ranges it needs.
struct CacheRig {
    explicit CacheRig(size_t file_size = 0x4000)
    {
        path = env.file("code.bin");
        kvt_test::writeFile(path, codeFile(file_size));
        kernel = info.addSpace(0);
    }
    kvt_test::TempDirEnv env;
    std::string path;
    CodeAppInfo info;
    TraceAddressSpaceInfo* kernel = nullptr;
};

}  // namespace

TEST(OpcodeCache, RangeOffBoundaryGivesABlockFromTheRangeStartToTheNextBoundary)
{
    CacheRig rig;
    addRange(rig.kernel, codeRange(0x10100, 0x1000, 0x20, rig.path));
    TraceOpcodeCache cache;
    cache.reset(&rig.info, false);
    // n carries the request in and the bytes available from the address out. The answer may be
    // larger than the request.
    uint32_t n = 4;
    const uint8_t* p = cache.lookup(0x10180, &n);
    ASSERT_NE(p, nullptr);
    // The block runs from the range start 0x10100 to the next boundary 0x10400, which is 0x300
    // bytes. From 0x10180 that leaves 0x10400 - 0x10180 = 0x280 bytes.
    EXPECT_EQ(n, 0x10400u - 0x10180u);
    ASSERT_NE(cache.newest(), nullptr);
    EXPECT_EQ(cache.newest()->start, 0x10100u);
    EXPECT_EQ(cache.newest()->length, 0x300u);
    EXPECT_EQ(cache.newest(), cache.oldest()) << "the first load is both newest and oldest";
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(p[i], fileByte(0x20 + 0x80 + i));

    // A range that ends before the next boundary ends the block there.
    CacheRig small;
    // A 0x10-byte range at 0x2000 ends at 0x2010. So 0x2008 has 8 bytes left, and 0x2010 is the
    // first byte past the range.
    addRange(small.kernel, codeRange(0x2000, 0x10, 0, small.path));
    TraceOpcodeCache c2;
    c2.reset(&small.info, false);
    n = 2;
    ASSERT_NE(c2.lookup(0x2008, &n), nullptr);
    EXPECT_EQ(n, 8u);
    n = 2;
    EXPECT_EQ(c2.lookup(0x2010, &n), nullptr) << "outside every code range";
}

TEST(OpcodeCache, ReadAcrossTwoBlocksIsGathered)
{
    // Both caches run the same checks through the OpcodeCacheBase interface.
    for (bool bytestream : {false, true}) {
        SCOPED_TRACE(bytestream);
        CacheRig rig;
        addRange(rig.kernel, codeRange(0x8000, 0x2000, 0x100, rig.path));
        std::unique_ptr<OpcodeCacheBase> cache;
        if (bytestream)
            cache = std::make_unique<TraceBytestreamOpcodeCache>();
        else
            cache = std::make_unique<TraceOpcodeCache>();
        cache->reset(&rig.info, false);
        uint32_t n = 4;
        // 0x83FE sits 2 bytes below the boundary at 0x8400. The 4 bytes therefore come from two
        // blocks, copied into one buffer, and both blocks end up loaded.
        const uint8_t* p = cache->lookup(0x83FE, &n);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(n, 4u);
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(p[i], fileByte(0x100 + 0x3FE + i)) << i;
        EXPECT_EQ(cache->blockCount(), 2u);

        // Asking for more than the gather buffer holds is bounded.
        n = 5000;
        // The 5000 requested bytes are capped at the 1024-byte gather buffer. The bytes still
        // follow the file from offset 0x110.
        p = cache->lookup(0x8010, &n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(n, 1024u);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(p[i], fileByte(0x100 + 0x10 + i)) << i;

        // A piece that cannot be found gives the first piece alone.
        n = 8;
        // Only 4 bytes remain before the range ends at 0xA000. The missing second piece shortens
        // the answer to those 4 bytes rather than returning null.
        p = cache->lookup(0x9FFC, &n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(p[0], fileByte(0x100 + 0x1FFC));
    }
}

TEST(OpcodeCache, LimitEvictsExactlyTheOldestBlock)
{
    // The file and the range hold one block more than the limit allows. Loading every block
    // therefore needs exactly one eviction.
    const uint64_t blocks = OPCODE_CACHE_LIMIT / OPCODE_BLOCK_SIZE;
    CacheRig rig((blocks + 1) * OPCODE_BLOCK_SIZE);
    addRange(rig.kernel, codeRange(0, (blocks + 1) * OPCODE_BLOCK_SIZE, 0, rig.path));
    TraceOpcodeCache cache;
    cache.reset(&rig.info, false);
    // One byte from the start of each block fills the cache to exactly OPCODE_CACHE_LIMIT.
    for (uint64_t b = 0; b < blocks; ++b) {
        uint32_t n = 1;
        ASSERT_NE(cache.lookup(b * OPCODE_BLOCK_SIZE, &n), nullptr);
    }
    EXPECT_EQ(cache.total(), OPCODE_CACHE_LIMIT);
    EXPECT_EQ(cache.oldest()->start, 0u);
    // Touching block 0 makes block 1 the oldest.
    uint32_t n = 1;
    // Address 5 lies in block 0. Touching it makes block 0 the newest, so recency, not load order,
    // decides what goes next.
    ASSERT_NE(cache.lookup(5, &n), nullptr);
    EXPECT_EQ(cache.oldest()->start, OPCODE_BLOCK_SIZE);
    n = 1;
    // Loading the extra block pushes out block 1 only. The block count and the total stay at the
    // limit, and block 2 becomes the oldest.
    ASSERT_NE(cache.lookup(blocks * OPCODE_BLOCK_SIZE, &n), nullptr);
    EXPECT_EQ(cache.total(), OPCODE_CACHE_LIMIT);
    EXPECT_EQ(cache.blockCount(), blocks);
    EXPECT_EQ(cache.oldest()->start, 2 * OPCODE_BLOCK_SIZE);
    EXPECT_EQ(cache.newest()->start, blocks * OPCODE_BLOCK_SIZE);
    // The evicted block is read again when asked for.
    n = 1;
    // The evicted block is read from the file again, at OPCODE_BLOCK_SIZE + 1.
    const uint8_t* p = cache.lookup(OPCODE_BLOCK_SIZE + 1, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, fileByte(OPCODE_BLOCK_SIZE + 1));
}

TEST(OpcodeCache, ReadsInTheTargetsByteOrder)
{
    CacheRig rig;
    // The file is rewritten to four known bytes before the range is added, so each byte order
    // gives a distinct value.
    kvt_test::writeFile(rig.path, std::string("\x12\x34\x56\x78", 4));
    addRange(rig.kernel, codeRange(0x400, 4, 0, rig.path));
    for (bool big : {true, false}) {
        TraceOpcodeCache cache;
        cache.reset(&rig.info, big);
        // miss starts true, so the EXPECT_FALSE below shows that a good read clears it.
        bool miss = true;
        EXPECT_EQ(cache.read32(0x400, &miss), big ? 0x12345678u : 0x78563412u);
        EXPECT_FALSE(miss);
        EXPECT_EQ(cache.read16(0x402, &miss), big ? 0x5678u : 0x7856u);
        // The range ends at 0x404, so a 4-byte read at 0x402 lacks two bytes. It returns 0 and
        // sets miss, and the same happens at 0x800, outside every range.
        EXPECT_EQ(cache.read32(0x402, &miss), 0u);
        EXPECT_TRUE(miss) << "only two bytes are known there";
        EXPECT_EQ(cache.read16(0x800, &miss), 0u);
        EXPECT_TRUE(miss);
    }
}

TEST(OpcodeCache, PokeEqualIsSilentDifferentWarnsAndKeeps)
{
    CacheRig rig;
    addRange(rig.kernel, codeRange(0x1000, 0x100, 0, rig.path));
    TraceOpcodeCache cache;
    cache.reset(&rig.info, false);
    // same holds exactly the file bytes at offset 0x10, so this poke changes nothing and prints
    // nothing.
    const uint8_t same[4] = {fileByte(0x10), fileByte(0x11), fileByte(0x12), fileByte(0x13)};
    const uint8_t other[4] = {1, 2, 3, 4};
    kvt_test::StderrCapture capture;
    cache.poke(0x1010, same, 4);
    EXPECT_EQ(capture.finish(), "");
    kvt_test::StderrCapture capture2;
    cache.poke(0x1010, other, 4);
    EXPECT_NE(capture2.finish().find("TraceOpcodeCache::poke: attempting to poke data into the opcode cache\n"
                                     "which does not match existing data.\n"),
              std::string::npos);
    uint32_t n = 1;
    // After the mismatching poke, the cache still returns the file byte, not the poked 1.
    EXPECT_EQ(*cache.lookup(0x1010, &n), fileByte(0x10));

    // Where no code is known, the poke makes a block of its own.
    cache.poke32(0x5000, 0xAABBCCDD);
    bool miss = true;
    // The poke32 value reads back as written, through a block that exists only because of the
    // poke.
    EXPECT_EQ(cache.read32(0x5000, &miss), 0xAABBCCDDu);
    EXPECT_FALSE(miss);
    // A poke longer than a block is cut to one block.
    std::vector<uint8_t> big(3000, 0x5A);
    cache.poke(0x9000, big.data(), 3000);
    n = 4;
    const uint8_t* p = cache.lookup(0x9000, &n);
    ASSERT_NE(p, nullptr);
    // 3000 poked bytes are cut to one block, so the lookup reports 1024 bytes from 0x9000.
    EXPECT_EQ(n, 1024u);
}

TEST(OpcodeCache, AddressSpacesHoldTheirOwnCode)
{
    CacheRig rig;
    kvt_test::writeFile(rig.env.file("other.bin"), std::string(0x400, '\x77'));
    // The same address 0x1000 is backed by code.bin in space 0 and by other.bin, all 0x77 bytes,
    // in space 5.
    addRange(rig.kernel, codeRange(0x1000, 0x400, 0, rig.path));
    TraceAddressSpaceInfo* user = rig.info.addSpace(5);
    addRange(user, codeRange(0x1000, 0x400, 0, rig.env.file("other.bin")));
    TraceOpcodeCache cache;
    cache.reset(&rig.info, false);
    uint32_t n = 1;
    EXPECT_EQ(*cache.lookup(0x1004, &n), fileByte(4));
    ASSERT_TRUE(cache.setAddressSpace(TCS_ID(5u, TCS_ENTITY_ADDRESS_SPACE)));
    n = 1;
    EXPECT_EQ(*cache.lookup(0x1004, &n), 0x77);

    kvt_test::StderrCapture capture;
    // Id 9 is unknown, so the call returns false, prints a warning and leaves space 5 selected.
    EXPECT_FALSE(cache.setAddressSpace(TCS_ID(9u, TCS_ENTITY_ADDRESS_SPACE)));
    EXPECT_NE(capture.finish().find("TraceOpcodeCache: Encountered unknown AddressSpace 0x9."),
              std::string::npos);
    n = 1;
    EXPECT_EQ(*cache.lookup(0x1004, &n), 0x77) << "the previous address space stays";
    // Selecting the kernel id brings back code.bin's bytes at 0x1004.
    ASSERT_TRUE(cache.setAddressSpace(TCS_ID_KernelAddressSpace));
    n = 1;
    EXPECT_EQ(*cache.lookup(0x1004, &n), fileByte(4));
}

TEST(OpcodeCache, HostNameFromAnotherSystemFallsBackToItsBaseName)
{
    CacheRig rig;
    // The working directory is the temp dir. A host name that cannot be opened as given is then
    // found by its base name, code.bin, with offset 2 giving fileByte(2).
    kvt_test::CwdGuard cwd(rig.env.path());
    for (const char* name : {"C:\\targets\\build\\code.bin", "/nowhere/at/all/code.bin"}) {
        SCOPED_TRACE(name);
        // A fresh info for each name, so the two ranges never meet in one address space.
        CodeAppInfo info;
        addRange(info.addSpace(0), codeRange(0x100, 0x10, 2, name));
        TraceBytestreamOpcodeCache cache;
        cache.reset(&info, false);
        uint32_t n = 1;
        const uint8_t* p = cache.lookup(0x100, &n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(*p, fileByte(2));
    }
}

TEST(BytestreamOpcodeCache, KeepsTheLastFileOpenUntilAnotherRangeOrAClear)
{
    CacheRig rig;
    const std::string second = rig.env.file("second.bin");
    kvt_test::writeFile(second, std::string(0x800, '\x42'));
    // Two ranges backed by two files. The first range spans more than one block, so 0x410 needs a
    // second read of the same file.
    addRange(rig.kernel, codeRange(0x0, 0xC00, 0, rig.path));
    addRange(rig.kernel, codeRange(0x10000, 0x800, 0, second));

    TraceBytestreamOpcodeCache kept;
    TraceOpcodeCache plain;
    kept.reset(&rig.info, false);
    plain.reset(&rig.info, false);
    uint32_t n = 1;
    ASSERT_NE(kept.lookup(0x10, &n), nullptr);
    n = 1;
    ASSERT_NE(plain.lookup(0x10, &n), nullptr);

    // With the file gone, only a cache that kept it open reads on.
    const std::string saved = kvt_test::readFile(rig.path);
    // 0x410 is in a block neither cache has loaded yet, so each must read code.bin again after it
    // is deleted.
    ASSERT_EQ(unlink(rig.path.c_str()), 0);
    n = 1;
    const uint8_t* p = kept.lookup(0x410, &n);
    ASSERT_NE(p, nullptr) << "same range: the open file is read again";
    EXPECT_EQ(*p, fileByte(0x410));
    n = 1;
    EXPECT_EQ(plain.lookup(0x410, &n), nullptr);

    // Another range closes the file and opens the other executable.
    n = 1;
    // A lookup in the second range switches the bytestream cache to second.bin. The deleted
    // code.bin can then no longer be reached for 0x810.
    p = kept.lookup(0x10004, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 0x42);
    n = 1;
    EXPECT_EQ(kept.lookup(0x810, &n), nullptr) << "the first file is no longer open";

    // After a clear the file is opened again.
    kvt_test::writeFile(rig.path, saved);
    // The file is restored before the clear, so the reopen after the clear finds it.
    kept.clear();
    n = 1;
    p = kept.lookup(0x810, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, fileByte(0x810));
}

TEST(BytestreamOpcodeCache, BytesBeyondAShortFileAreZero)
{
    CacheRig rig;
    kvt_test::writeFile(rig.path, std::string(0x10, '\x99'));
    addRange(rig.kernel, codeRange(0x0, 0x400, 0, rig.path));
    // Fill the heap with non-zero blocks first, so stale bytes would show.
    for (int i = 0; i < 8; ++i) {
        auto* junk = new uint8_t[sizeof(OpcodeCacheBase::Block)];
        memset(junk, 0xEE, sizeof(OpcodeCacheBase::Block));
        delete[] junk;
    }
    TraceBytestreamOpcodeCache cache;
    cache.reset(&rig.info, false);
    uint32_t n = 4;
    const uint8_t* p = cache.lookup(0x0, &n);
    ASSERT_NE(p, nullptr);
    // A lookup at the block start reports the whole 0x400-byte block, though the file holds only
    // 0x10 bytes.
    EXPECT_EQ(n, 0x400u);
    EXPECT_EQ(p[0xF], 0x99);
    for (uint32_t i = 0x10; i < 0x400; ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST(OpcodeCache, ReplacedApplicationInformationIsNotReadAgain)
{
    CacheRig rig;
    auto* info = new CodeAppInfo;
    addRange(info->addSpace(0), codeRange(0x100, 0x10, 0, rig.path));
    TracePluginInitData d;
    // The smallest TracePlugin the test needs: no owner interface, fixed names, one-byte raw
    // packets and an empty decode.
    struct Plain : TracePlugin {
        explicit Plain(const TracePluginInitData* d) : TracePlugin(nullptr, d) {}
        const char* getArchName() override { return "p"; }
        const char* getInfoString() override { return "p"; }
        uint32_t getRawPacketSize() override { return 1; }
        void decodeArch(DecodeInfo*, DecodeResponse*) override {}
    } plugin(&d);
    plugin.setAppInfo(info);
    plugin.appInfoUpdated();
    uint32_t n = 1;
    // The lookup goes through the plugin's own opcode cache, after it has been told the
    // application information changed.
    ASSERT_NE(plugin.opcodeCache().lookup(0x100, &n), nullptr);
    plugin.setAppInfo(nullptr);  // frees the records the cache was reading
    n = 1;
    // 0x108 is in the same 0x10-byte range as 0x100, yet it gives null and no blocks remain.
    // Clearing the application information empties the cache.
    EXPECT_EQ(plugin.opcodeCache().lookup(0x108, &n), nullptr);
    EXPECT_EQ(plugin.opcodeCache().blockCount(), 0u);
}
