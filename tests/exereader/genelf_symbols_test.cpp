// Symbol tables, extended section indices, the global-name listing and the
// relocation, dynamic and five-field readers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "elf_builder.h"
#include "exereader/genelf.h"
#include "shared/gen_alloc.h"
#include "support/message_capture.h"
#include "support/test_support.h"

using namespace elftest;

namespace {

// Owns the FILE that memStream opens over a copy of the bytes and closes it when the scope ends,
// but only if it is non-null. Copying is deleted so that the handle is closed exactly once.
struct Stream {
    explicit Stream(const std::string& bytes) : f(memStream(bytes)) {}
    ~Stream()
    {
        if (f) fclose(f);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    FILE* f;
};

constexpr uint8_t kLocal = 0x02;   // LOCAL FUNC
constexpr uint8_t kGlobal = 0x12;  // GLOBAL FUNC
constexpr uint8_t kWeak = 0x22;    // WEAK FUNC

// One symbol row for symImage. The defaults give a global function in section 1 (.text) with value
// 0.
struct Sym {
    std::string name;
    uint8_t info = kGlobal;
    uint16_t shndx = 1;
    uint64_t value = 0;
    uint32_t nameOverride = 0;  // non-zero: st_name as given
};

// Holds the built image together with the builder that produced it and the index of the symbol
// table. Tests can patch header fields through b and pass symtab to the readers.
struct SymImage {
    std::string img;
    ElfBuilder b{64, false};
    uint32_t symtab = 0;
};

// Sections: 1 .text, 2 .kvt.linkonce.t.f, 3 .symtab, 4 .strtab, and with
// words a 5 .symtab_shndx linked to the symbol table.
SymImage symImage(int cls, bool big, const std::vector<Sym>& syms, int64_t entsize = -1,
                  const std::vector<uint32_t>* words = nullptr)
{
    SymImage out;
    // Replaces the default builder with one of the requested class and byte order before any
    // section is added.
    out.b = ElfBuilder(cls, big);
    ElfBuilder& b = out.b;
    Section text;
    text.name = ".text";
    text.flags = 6;
    text.addr = 0x1000;
    text.data = std::string(32, '\0');
    b.addSection(text);
    Section once;
    once.name = ".kvt.linkonce.t.f";
    once.flags = 6;
    once.addr = 0x2000;
    once.data = std::string(8, '\0');
    b.addSection(once);

    StrTab strs;
    // Index 0 is the all-zero null symbol, so the caller's symbols sit at 1..n and every count
    // below is syms.size()+1. For example, two symbols give a count of 3.
    std::string table = b.sym(0, 0, 0, 0, 0, 0);
    for (const auto& s : syms) {
        // nameOverride skips the string table so that a test can point st_name past its end.
        // Otherwise the name is appended and its offset is used.
        uint32_t name = s.nameOverride ? s.nameOverride : strs.add(s.name);
        // Every symbol gets size 4 and st_other 0, which is why the readers' checks expect st_size
        // 4.
        table += b.sym(name, s.value, 4, s.info, 0, s.shndx);
    }
    Section symtab;
    symtab.name = ".symtab";
    symtab.type = GENELF_SHT_SYMTAB;
    symtab.data = table;
    // Link 4 names .strtab, which is always the fourth section added here.
    symtab.link = 4;
    // A negative entsize picks the standard record size: 16 bytes for ELF32 and 24 for ELF64. Zero
    // or a too-small size is passed through unchanged so that tests can exercise those headers.
    symtab.entsize = entsize >= 0 ? static_cast<uint64_t>(entsize) : (cls == 32 ? 16 : 24);
    symtab.align = 8;
    out.symtab = b.addSection(symtab);
    Section strtab;
    strtab.name = ".strtab";
    strtab.type = 3;
    strtab.data = strs.data();
    b.addSection(strtab);
    // The extended-index section holds one 32-bit word per symbol, the null symbol included, and
    // links back to the symbol table by its section index.
    if (words) {
        Section shndx;
        shndx.name = ".symtab_shndx";
        shndx.type = GENELF_SHT_SYMTAB_SHNDX;
        shndx.link = out.symtab;
        shndx.entsize = 4;
        shndx.align = 4;
        for (uint32_t w : *words) shndx.data += b.u32(w);
        b.addSection(shndx);
    }
    out.img = b.build();
    return out;
}

// Header and section headers of an image, for the table readers.
struct Tables {
    genelf_header hdr;
    genelf_secheader* secs = nullptr;
    char* names = nullptr;
    // Reads the header and the section headers and names, rewinding before and after each read so
    // that every reader starts at byte 0. Return values are ignored, and the pointers start out
    // null.
    explicit Tables(FILE* f)
    {
        rewind(f);
        (void)genelf_readXheader(f, 0, &hdr, elf_file_class(f, 0, nullptr));
        rewind(f);
        (void)genelf_read_sections_and_names(f, &secs, &names);
        rewind(f);
    }
    // Frees through gen_free_hook, the same hook the tests use for every reader result.
    ~Tables()
    {
        gen_free_hook(secs);
        gen_free_hook(names);
    }
    Tables(const Tables&) = delete;
    Tables& operator=(const Tables&) = delete;
};

}  // namespace

TEST(GenelfShndx, WideMappingAndItsInverse)
{
    struct Case {
        uint32_t in, wide;
    } cases[] = {
        {0, 0},
        {1, 1},
        {0xFEFF, 0xFEFF},
        {0xFF00, 0xFFFFFF00},
        {0xFFF1, 0xFFFFFFF1},
        {0xFFF2, 0xFFFFFFF2},
        {0xFFFF, 0xFFFFFFFF},
    };
    // Indices below 0xFF00 map to themselves. The reserved range 0xFF00..0xFFFF is sign-extended
    // into the top of the 32-bit range (0xFFF1 becomes 0xFFFFFFF1), and from_wide undoes that
    // mapping.
    for (const auto& c : cases) {
        EXPECT_EQ(genelf_shndx_to_wide(c.in), c.wide) << c.in;
        EXPECT_EQ(genelf_shndx_from_wide(c.wide), c.in) << c.in;
    }
    // A wide value that is not a sign-extended reserved index passes through from_wide unchanged.
    EXPECT_EQ(genelf_shndx_from_wide(0x12345), 0x12345u);

    kvt_test::MessageCapture cap;
    ExitRecorder exits;
    (void)genelf_shndx_to_wide(0x10000);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"Invalid section"});
    EXPECT_EQ(cap.messages()[0].code, 2u);
    EXPECT_EQ(exits.codes(), std::vector<int32_t>{1});
}

TEST(GenelfSymbols, WideTablesOfBothClasses)
{
    for (int cls : {32, 64}) {
        ByteOrderGuard order;
        // The 32-bit image is big-endian and the 64-bit image little-endian, so both byte orders
        // are read. With the null entry added, n is 3.
        SymImage si = symImage(cls, cls == 32, {{"a", kGlobal, 1, 0x1010}, {"abs", kGlobal, 0xFFF1, 7}});
        Stream s(si.img);
        Tables t(s.f);
        uint64_t n = 0;
        genelf_wide_symbol* w =
            genelf_readXsymbols_wide("img", s.f, 0, nullptr, &t.hdr, t.secs, si.symtab, cls, &n);
        ASSERT_EQ(n, 3u);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w[1].st_value, 0x1010u);
        EXPECT_EQ(w[1].st_info, kGlobal);
        EXPECT_EQ(w[1].st_size, 4u);
        EXPECT_EQ(w[1].st_shndx, 1u);
        // The reserved index 0xFFF1 comes back sign-extended, just as in the mapping test.
        EXPECT_EQ(w[2].st_shndx, 0xFFFFFFF1u);
        gen_free_hook(w);

        // An index out of range, or no tables: nothing.
        EXPECT_EQ(genelf_readXsymbols_wide("img", s.f, 0, nullptr, &t.hdr, t.secs, t.hdr.e_shnum, cls, &n),
                  nullptr);
        EXPECT_EQ(n, 0u);
        // A null header pointer also yields no table.
        EXPECT_EQ(genelf_readXsymbols_wide("img", s.f, 0, nullptr, nullptr, t.secs, 1, cls, &n), nullptr);
    }
}

TEST(GenelfSymbols, ZeroEntrySizeMeansTheRecordSize)
{
    for (int cls : {32, 64}) {
        // With an entry size of 0 the wide reader still finds three records, while the name
        // listing returns 0 and leaves names null.
        SymImage si = symImage(cls, false, {{"a"}, {"b"}}, 0);
        Stream s(si.img);
        Tables t(s.f);
        uint64_t n = 0;
        genelf_wide_symbol* w =
            genelf_readXsymbols_wide("img", s.f, 0, nullptr, &t.hdr, t.secs, si.symtab, cls, &n);
        EXPECT_EQ(n, 3u);
        gen_free_hook(w);
        rewind(s.f);
        uint64_t* offs = nullptr;
        char* names = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(elf_read_symbol_names(s.f, &offs, &names, &size, 0, nullptr), 0u);
        EXPECT_EQ(names, nullptr);
    }
}

TEST(GenelfSymbols, EntriesSmallerThanASymbolGiveNoTable)
{
    SymImage si = symImage(64, false, {{"a"}, {"b"}}, 8);
    Stream s(si.img);
    Tables t(s.f);
    kvt_test::MessageCapture cap;
    AllocCounter allocs;
    uint64_t n = 7;
    // An 8-byte entry is smaller than a 64-bit symbol. The reader returns null and clears n from
    // 7, without allocating anything or reporting a message.
    EXPECT_EQ(genelf_readXsymbols_wide("img", s.f, 0, nullptr, &t.hdr, t.secs, si.symtab, 64, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(allocs.allocations(), 0u);
    EXPECT_TRUE(cap.messages().empty());
}

TEST(GenelfSymbols, ExtendedIndexThroughSymtabShndx)
{
    // Words are indexed like symbols: word 0 covers the null symbol, word 1 the ordinary symbol a,
    // and word 2 the symbol big.
    std::vector<uint32_t> words = {0, 7, 0x12345};
    SymImage si = symImage(64, true, {{"a"}, {"big", kGlobal, GENELF_SHN_XINDEX}}, -1, &words);
    Stream s(si.img);
    Tables t(s.f);
    uint64_t n = 0;
    genelf_wide_symbol* w =
        genelf_readXsymbols_wide("img", s.f, 0, nullptr, &t.hdr, t.secs, si.symtab, 64, &n);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w[1].st_shndx, 1u);  // an ordinary index is not taken from the words
    EXPECT_EQ(w[2].st_shndx, 0x12345u);
    gen_free_hook(w);

    // No SYMTAB_SHNDX section, and one too short for the symbol: both fatal.
    std::vector<uint32_t> shortWords = {0, 7};
    // The first variant has no extended-index section at all. The second has only two words, so
    // there is no word for symbol 2.
    const std::vector<uint32_t>* variants[] = {nullptr, &shortWords};
    for (const std::vector<uint32_t>* ws : variants) {
        SymImage bad = symImage(64, true, {{"a"}, {"big", kGlobal, GENELF_SHN_XINDEX}}, -1, ws);
        Stream bs(bad.img);
        Tables bt(bs.f);
        kvt_test::MessageCapture cap;
        ExitRecorder exits;
        EXPECT_EQ(genelf_readXsymbols_wide("img", bs.f, 0, nullptr, &bt.hdr, bt.secs, bad.symtab, 64, &n),
                  nullptr);
        EXPECT_EQ(cap.texts(), std::vector<std::string>{"symbol requires SYMTAB_SHNDX mapping"});
        EXPECT_EQ(exits.codes(), std::vector<int32_t>{1});
    }
}

TEST(GenelfSymbols, PlainReadersRefuseExtendedIndices)
{
    for (int cls : {32, 64}) {
        SymImage si = symImage(cls, false, {{"big", kGlobal, GENELF_SHN_XINDEX}});
        Stream s(si.img);
        Tables t(s.f);
        const genelf_secheader& sec = t.secs[si.symtab];
        kvt_test::MessageCapture cap;
        ExitRecorder exits;
        // The plain reader is given no buffer, a count of 2 and the table's offset. Symbol 1 has
        // SHN_XINDEX and there is nothing to resolve it with, so the read is fatal and the message
        // names the class-specific reader.
        EXPECT_EQ(genelf_readXsymbol(s.f, nullptr, 2, sec.sh_offset, 0, cls), nullptr);
        EXPECT_EQ(cap.texts(), std::vector<std::string>{
                                   cls == 32 ? "elf_readsymbol: symbol requires SYMTAB_SHNDX section"
                                             : "elf64_readsymbol: symbol requires SYMTAB_SHNDX section"});
        EXPECT_EQ(exits.codes(), std::vector<int32_t>{1});

        // One record at a time: the caller's extended index decides.
        cap.clear();
        // Moves to record 1, past the null symbol, because the one-record reader reads from the
        // current position.
        ASSERT_EQ(fseek(s.f, static_cast<long>(sec.sh_offset + (cls == 32 ? 16 : 24)), SEEK_SET), 0);
        genelf_wide_symbol rec;
        // An extended word of 0 counts as no mapping, so SHN_XINDEX is refused here as well.
        EXPECT_EQ(genelf_readXsymbol_wide(s.f, &rec, 0, cls, 0x10), nullptr);
        EXPECT_EQ(cap.texts(), std::vector<std::string>{"symbol requires SYMTAB_SHNDX mapping"});
        ASSERT_EQ(fseek(s.f, static_cast<long>(sec.sh_offset + (cls == 32 ? 16 : 24)), SEEK_SET), 0);
        // A nonzero word becomes st_shndx directly, even when it is above 16 bits.
        EXPECT_EQ(genelf_readXsymbol_wide(s.f, &rec, 0, cls, 0x1FF00), &rec);
        EXPECT_EQ(rec.st_shndx, 0x1FF00u);
    }
}

TEST(GenelfSymbols, HugeSymbolCountIsRefusedBeforeAllocation)
{
    SymImage si = symImage(64, false, {{"a"}});
    // Offset 32 of an ELF64 section header is the 8-byte sh_size field. Setting it near INT64_MAX
    // claims far more symbols than the file holds.
    si.b.patch(si.img, si.b.sectionHeaderOffset(si.symtab) + 32, 0x7FFFFFFFFFFFFFF0ull, 8);
    Stream s(si.img);
    ErrorFlag flag;
    Tables t(s.f);
    AllocCounter allocs;
    uint64_t n = 0;
    EXPECT_EQ(genelf_readXsymbols_wide("img", s.f, 0, nullptr, &t.hdr, t.secs, si.symtab, 64, &n), nullptr);
    // The reader signals the failure through the error flag rather than through an exit.
    EXPECT_EQ(flag.value(), -1);
    EXPECT_EQ(allocs.allocations(), 0u);
    rewind(s.f);
    genelf_symbol* syms = nullptr;
    char* strs = nullptr;
    EXPECT_EQ(genelf_read_symbol_table(s.f, &syms, &strs), 0u);
    // The table reader refuses this size too, and no allocation made on the way reaches 4096
    // bytes.
    EXPECT_LT(allocs.largest(), 4096u);
}

TEST(GenelfSymbolNames, FiltersFlagsAndLayout)
{
    std::vector<Sym> syms = {
        {"local_fn", kLocal},
        {"undef", kGlobal, 0},
        {"..bof"},
        {"..eof"},
        {"..bdt"},
        {"..edt"},
        {"..kv.fX"},
        {"..linX"},
        {"..foo"},
        {"___TID_x"},
        {"in_once", kWeak, 2},
        {"__caller.x"},
        {"___callee.x"},
        {"..lxtda"},
        {"abs", kGlobal, 0xFFF1},
        {"far", kGlobal, 1, 0, 0x7FFFFFF0},  // name outside the string table
        {"_T_not"},
    };
    for (int cls : {32, 64}) {
        SymImage si = symImage(cls, cls == 64, syms);
        Stream s(si.img);
        uint64_t* offs = nullptr;
        char* names = nullptr;
        uint64_t size = 0;
        uint8_t* fl = nullptr;
        // Flags 15 asks for all four marker bits. The expected listing drops the local symbol, the
        // undefined one (section 0), the six reserved .. names and the symbol whose name lies
        // outside the string table.
        uint64_t n = elf_read_symbol_names(s.f, &offs, &names, &size, 15, &fl);
        const std::vector<std::string> wantNames = {"..foo",       "___TID_x", "in_once", "__caller.x",
                                                    "___callee.x", "..lxtda",  "abs",     "_T_not"};
        // The bits are 1 for a temporary label, 2 for a symbol in a linkonce section, 4 for caller
        // or callee names and 8 for lxtda names.
        const std::vector<uint8_t> wantFlags = {0, 1, 2, 4, 4, 8, 0, 0};
        ASSERT_EQ(n, wantNames.size());
        uint64_t total = 0;
        // Names are packed end to end with their terminators, so each offset is the running total
        // of earlier lengths plus one: ..foo at 0, ___TID_x at 6, in_once at 15.
        for (uint64_t i = 0; i < n; ++i) {
            EXPECT_EQ(offs[i], total);
            EXPECT_EQ(std::string(names + offs[i]), wantNames[i]);
            EXPECT_EQ(fl[i], wantFlags[i]) << wantNames[i];
            total += wantNames[i].size() + 1;
        }
        EXPECT_EQ(size, total);
        gen_free_hook(offs);
        gen_free_hook(names);
        gen_free_hook(fl);

        // Flags 1 alone asks only for the temporary-label bit.
        rewind(s.f);
        n = elf_read_symbol_names(s.f, &offs, &names, &size, 1, &fl);
        ASSERT_EQ(n, wantNames.size());
        EXPECT_EQ(fl[1], 1);
        EXPECT_EQ(fl[2] | fl[3] | fl[5], 0);
        gen_free_hook(offs);
        gen_free_hook(names);
        gen_free_hook(fl);

        // Counting only: the same number and nothing left allocated.
        rewind(s.f);
        AllocCounter allocs;
        // With null names, size and flags the call only counts. offs stays null and every
        // allocation is freed.
        EXPECT_EQ(elf_read_symbol_names(s.f, &offs, nullptr, nullptr, 15, nullptr), wantNames.size());
        EXPECT_EQ(allocs.allocations(), allocs.frees());
        EXPECT_EQ(offs, nullptr);
    }
}

TEST(GenelfSymbolNames, NameFilters)
{
    // These cases show that the prefixes count only at the start of a name, optionally after a dot
    // or an extra underscore, and never when they appear inside the name.
    struct Case {
        const char* name;
        bool temp, caller, lxtda;
    } cases[] = {
        {"__TID_a", true, false, false},       {"__T_", true, false, false},
        {"__LSG_1", true, false, false},       {"__SDG_", true, false, false},
        {".__T_x", true, false, false},        {"___SDG_x", true, false, false},
        {"x__TID_", false, false, false},      {"_", false, false, false},
        {"__caller.f", false, true, false},    {"___callee.g", false, true, false},
        {"__x__caller.", false, false, false}, {"_caller.", false, false, false},
        {"..lxtda1", false, false, true},      {".lxtda", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(genelf_is_temporary_label(c.name), c.temp) << c.name;
        EXPECT_EQ(genelf_is_caller_or_callee(c.name), c.caller) << c.name;
        EXPECT_EQ(genelf_is_lxtda(c.name), c.lxtda) << c.name;
    }
    // A linkonce section name needs something after the .kvt.linkonce prefix, and a null name is
    // rejected.
    EXPECT_TRUE(genelf_is_linkonce_section(".kvt.linkonce.t.f"));
    EXPECT_FALSE(genelf_is_linkonce_section(".kvt.linkonce"));
    EXPECT_FALSE(genelf_is_linkonce_section(nullptr));
}

TEST(GenelfSymbolNames, BadLinksAndInvocations)
{
    SymImage si = symImage(64, false, {{"a"}});
    // Offset 40 of an ELF64 section header is sh_link. Pointing it at section 200, which does not
    // exist, makes both readers return 0.
    si.b.patch(si.img, si.b.sectionHeaderOffset(si.symtab) + 40, 200, 4);  // sh_link
    Stream s(si.img);
    uint64_t* offs = nullptr;
    char* names = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(elf_read_symbol_names(s.f, &offs, &names, &size, 0, nullptr), 0u);
    rewind(s.f);
    genelf_symbol* syms = nullptr;
    char* strs = nullptr;
    EXPECT_EQ(genelf_read_symbol_table(s.f, &syms, &strs), 0u);
    EXPECT_EQ(syms, nullptr);

    kvt_test::MessageCapture cap;
    ExitRecorder exits;
    // Asking for names without a size pointer is treated as a fatal invocation error.
    EXPECT_EQ(elf_read_symbol_names(s.f, &offs, &names, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"invalid invocation of elf_read_symbol_names()"});
    EXPECT_EQ(exits.codes(), std::vector<int32_t>{1});
}

TEST(GenelfSymbolTable, FirstTableAndStringsOfBothClasses)
{
    for (int cls : {32, 64}) {
        SymImage si = symImage(cls, cls == 32, {{"alpha", kGlobal, 1, 0x1004}, {"beta", kLocal, 2, 0x2000}});
        Stream s(si.img);
        genelf_symbol* syms = nullptr;
        char* strs = nullptr;
        // The count includes the null symbol, and st_name is an offset into strs.
        ASSERT_EQ(genelf_read_symbol_table(s.f, &syms, &strs), 3u);
        EXPECT_STREQ(strs + syms[1].st_name, "alpha");
        EXPECT_EQ(syms[1].st_value, 0x1004u);
        EXPECT_STREQ(strs + syms[2].st_name, "beta");
        EXPECT_EQ(syms[2].st_shndx, 2u);
        gen_free_hook(syms);
        gen_free_hook(strs);

        rewind(s.f);
        elf32_symbol* narrow = nullptr;
        // This reader yields narrow elf32_symbol records for both classes.
        ASSERT_EQ(elf_read_symbol_and_string_table(s.f, &narrow, &strs), 3u);
        EXPECT_EQ(narrow[2].st_value, 0x2000u);
        EXPECT_EQ(narrow[2].st_info, kLocal);
        gen_free_hook(narrow);
        gen_free_hook(strs);
    }
}

TEST(GenelfSymbolTable, WideRecordsBackToFileForm)
{
    genelf_wide_symbol in[3];
    in[0].st_shndx = 5;
    in[1].st_shndx = 0xFFFFFFF1;
    in[2].st_shndx = 0x12345;
    in[2].st_value = 0x99;
    uint32_t ext[3] = {9, 9, 9};
    // Indices that have a 16-bit form narrow directly and get word 0. 0x12345 becomes 0xFFFF, with
    // the real index written to its word. The words are preset to 9 to show that each one is
    // overwritten.
    genelf_symbol* out = genelf_Xsymbol_from_wide(nullptr, in, 3, ext);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0].st_shndx, 5u);
    EXPECT_EQ(out[1].st_shndx, 0xFFF1u);
    EXPECT_EQ(out[2].st_shndx, 0xFFFFu);
    EXPECT_EQ(out[2].st_value, 0x99u);
    EXPECT_EQ(ext[0], 0u);
    EXPECT_EQ(ext[1], 0u);
    EXPECT_EQ(ext[2], 0x12345u);
    gen_free_hook(out);

    kvt_test::MessageCapture cap;
    ExitRecorder exits;
    errno = 0;
    // Without a word array, an index that needs a word is an error.
    EXPECT_EQ(genelf_Xsymbol_from_wide(nullptr, in, 3, nullptr), nullptr);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"symbol requires SYMTAB_SHNDX section"});
}

TEST(GenelfRelocations, Elf32RecordsWiden)
{
    ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_MSB);
    ElfBuilder e(32, true);
    // An ELF32 rel record is offset then info. 0x1205 packs symbol 0x12 with type 5, and
    // 0xFFFFFF01 packs symbol 0xFFFFFF with type 1.
    std::string rel = e.u32(0x100) + e.u32(0x00001205) + e.u32(0x104) + e.u32(0xFFFFFF01);
    std::string rela = e.u32(0x200) + e.u32(0x00000302) + e.u32(0xFFFFFFFC);
    // A dynamic tag of 0x80000000 is read as signed, so it widens to INT32_MIN, while the value
    // stays unsigned.
    std::string dyn = e.u32(1) + e.u32(0x10) + e.u32(0x80000000u) + e.u32(0xFFFFFFFFu) + e.u32(0) + e.u32(0);
    std::string rec5 = e.u32(1) + e.u32(2) + e.u32(3) + e.u32(4) + e.u32(5);
    Stream s(rel + rela + dyn + rec5);

    // The tables are concatenated, so each offset below is the sum of the sizes of the tables
    // before it.
    genelf_rel* r = genelf_readXrel(s.f, nullptr, 2, 0, 32);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0].r_offset, 0x100u);
    EXPECT_EQ(r[0].r_info, (uint64_t{0x12} << 32) | 5);
    // The all-ones symbol widens to 0xFFFFFF here, without the sign extension that the relocation
    // index applies.
    EXPECT_EQ(r[1].r_info, (uint64_t{0xFFFFFF} << 32) | 1);
    EXPECT_EQ(genelf_rinfo_to_elf(r[0].r_info), 0x1205u);
    gen_free_hook(r);

    genelf_rela* ra = genelf_readXrela(s.f, nullptr, 1, rel.size(), 32);
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(ra[0].r_addend, -4);
    EXPECT_EQ(ra[0].r_info, (uint64_t{3} << 32) | 2);
    gen_free_hook(ra);

    genelf_dyn* d = genelf_readXdyn(s.f, nullptr, 3, rel.size() + rela.size(), 32);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0].d_tag, 1);
    EXPECT_EQ(d[0].d_val, 0x10u);
    EXPECT_EQ(d[1].d_tag, static_cast<int64_t>(INT32_MIN));
    EXPECT_EQ(d[1].d_val, 0xFFFFFFFFu);
    EXPECT_EQ(d[2].d_tag, 0);
    gen_free_hook(d);
    // 16 is not a supported class, so the read fails.
    EXPECT_EQ(genelf_readXdyn(s.f, nullptr, 3, 0, 16), nullptr);

    genelf_record5* r5 =
        genelf_readXrecord5(s.f, nullptr, 1, GENELF_NO_OFFSET, 32);  // right after the dyn entries
    ASSERT_NE(r5, nullptr);
    EXPECT_EQ(r5[0].r5_word0, 1u);
    EXPECT_EQ(r5[0].r5_addr3, 4u);
    EXPECT_EQ(r5[0].r5_word4, 5u);
    gen_free_hook(r5);
}

TEST(GenelfRelocations, Elf64RecordsAndChecks)
{
    ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_LSB);
    ElfBuilder e(64, false);
    std::string rela = e.u64(0x10) + e.u64((uint64_t{7} << 32) | 3) + e.u64(static_cast<uint64_t>(-8));
    // In ELF64 the five-field record is a 4-byte word, three 8-byte fields and another 4-byte
    // word, 32 bytes in all.
    std::string rec5 = e.u32(1) + e.u64(2) + e.u64(3) + e.u64(0x100000000ull) + e.u32(5);
    Stream s(rela + rec5);
    genelf_rela* ra = genelf_readXrela(s.f, nullptr, 1, 0, 64);
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(ra[0].r_addend, -8);
    EXPECT_EQ(ra[0].r_info >> 32, 7u);
    gen_free_hook(ra);
    genelf_record5* r5 = genelf_readXrecord5(s.f, nullptr, 1, rela.size(), 64);
    ASSERT_NE(r5, nullptr);
    EXPECT_EQ(r5[0].r5_addr3, 0x100000000ull);
    EXPECT_EQ(r5[0].r5_word4, 5u);
    gen_free_hook(r5);

    kvt_test::MessageCapture cap;
    ExitRecorder exits;
    errno = 0;
    // A symbol above 24 bits and a type above 8 bits both lack an ELF32 r_info, so each conversion
    // returns 0 and reports an overflow.
    EXPECT_EQ(genelf_rinfo_to_elf(uint64_t{0x1000000} << 32), 0u);
    EXPECT_EQ(genelf_rinfo_to_elf(0x100), 0u);
    // An offset beyond 32 bits overflows as well, and class 48 is rejected as unexpected.
    EXPECT_EQ(genelf_readXrel(s.f, nullptr, 1, 0x100000000ull, 32), nullptr);
    EXPECT_EQ(genelf_readXrel(s.f, nullptr, 1, 0, 48), nullptr);
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"ELF file overflow", "ELF file overflow",
                                                     "ELF file overflow", "Unexpected elfbits"}));

    // A count the file cannot hold is refused before anything is allocated.
    cap.clear();
    AllocCounter allocs;
    // 2^40 relocation records, and 1000 dynamic entries, both exceed what the stream holds. Each
    // is refused with its own message before any large allocation is made.
    EXPECT_EQ(genelf_readXrela(s.f, nullptr, uint64_t{1} << 40, 0, 64), nullptr);
    EXPECT_EQ(genelf_readXdyn(s.f, nullptr, 1000, 0, 32), nullptr);
    EXPECT_LT(allocs.largest(), 4096u);
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"ELF file too short for relocations",
                                                     "ELF file too short for dynamic section"}));
}
