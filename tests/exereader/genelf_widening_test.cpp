/*
 * Checks the field tables that turn each ELF32 record into its 64-bit form and back, and the
 * readers and writers built on them. Widening copies every field and keeps the sign of signed
 * ones, and fits rejects any wide record with a field above 32 bits, so narrowing cannot lose
 * data. Relocation info is repacked between the two layouts, and the relocation-index table
 * sign-extends the 24-bit symbol. Records are written to a scratch temporary file, compared byte
 * for byte as hex, and then read back from the start.
 */
#include "exereader/genelf_widening.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "elf_builder.h"
#include "shared/gen_alloc.h"

using namespace genelf_detail;

TEST(GenelfWidening, EveryFieldOfARecordWidensAndNarrowsBack)
{
    elf32_secheader s;
    s.sh_name = 1;
    s.sh_type = 2;
    s.sh_flags = 3;
    s.sh_addr = 0xFFFFFFF4u;
    s.sh_offset = 5;
    s.sh_size = 6;
    s.sh_link = 7;
    s.sh_info = 8;
    s.sh_addralign = 9;
    s.sh_entsize = 10;
    elf64_secheader w;
    // Unsigned fields are copied without sign extension, so 0xFFFFFFF4 stays 0xFFFFFFF4 in the
    // wide record.
    kSecheaderFields.widen(w, s);
    EXPECT_EQ(w.sh_addr, 0xFFFFFFF4u);
    EXPECT_EQ(w.sh_entsize, 10u);
    EXPECT_EQ(w.sh_link, 7u);
    ASSERT_TRUE(kSecheaderFields.fits(w));
    elf32_secheader back;
    kSecheaderFields.narrow(back, w);
    // Comparing the whole struct shows that narrowing after widening restores every field.
    EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);

    elf32_dyn d;
    d.d_tag = -2;  // signed fields keep their sign
    d.d_val = 0x80000000u;
    elf64_dyn wd;
    kDynFields.widen(wd, d);
    EXPECT_EQ(wd.d_tag, -2);
    EXPECT_EQ(wd.d_val, 0x80000000u);
}

TEST(GenelfWidening, AValueAbove32BitsInAnyWideFieldDoesNotFit)
{
    struct Case {
        const char* name;
        void (*set)(elf64_progheader&);
    };
    const Case cases[] = {
        {"offset", [](elf64_progheader& p) { p.p_offset = 1ULL << 32; }},
        {"vaddr", [](elf64_progheader& p) { p.p_vaddr = 1ULL << 32; }},
        {"paddr", [](elf64_progheader& p) { p.p_paddr = 1ULL << 32; }},
        {"filesz", [](elf64_progheader& p) { p.p_filesz = 1ULL << 32; }},
        {"memsz", [](elf64_progheader& p) { p.p_memsz = 1ULL << 32; }},
        {"align", [](elf64_progheader& p) { p.p_align = 1ULL << 32; }},
    };
    elf64_progheader top;
    // UINT32_MAX in every field still fits, so the limit is exactly 2^32.
    top.p_offset = top.p_vaddr = top.p_paddr = top.p_filesz = top.p_memsz = top.p_align = UINT32_MAX;
    EXPECT_TRUE(kProgheaderFields.fits(top));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        elf64_progheader p;
        c.set(p);
        EXPECT_FALSE(kProgheaderFields.fits(p));
    }
    elf64_header h;
    // The file header's entry field is checked in the same way.
    h.e_entry = 1ULL << 32;
    EXPECT_FALSE(kHeaderFields.fits(h));
}

namespace {

// A scratch stream: what the writers put in it is read back as hex digits
// and then, from the start, by the readers.
struct Scratch {
    // tmpfile can return null, which is why the destructor checks before closing.
    FILE* f = tmpfile();
    ~Scratch()
    {
        if (f) fclose(f);
    }
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // Rewinds both before and after reading, so the readers called next start at byte 0. Each byte
    // becomes two lowercase hex digits.
    std::string hex()
    {
        std::string out;
        rewind(f);
        for (int c = getc(f); c != EOF; c = getc(f)) {
            char digits[3];
            snprintf(digits, sizeof digits, "%02x", c);
            out += digits;
        }
        rewind(f);
        return out;
    }
};

}  // namespace

// r_info is symbol << 8 | type in ELF32 and symbol << 32 | type in ELF64.
// The executable reader's relocation index takes the 24-bit symbol as
// signed (0xFFFFFF is -1, no symbol).
TEST(GenelfWidening, RelocationInfoBetweenTheTwoPackings)
{
    elftest::ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_MSB);
    struct Case {
        const char* narrow;  // the ELF32 r_info on file
        uint64_t wide;
        uint64_t index_wide;  // as the reader's relocation index widens it
    };
    // For "80000001" the symbol is 0x800000 and the type is 1. The plain widening keeps
    // 0x00800000, while the index widening sign-extends bit 23 of the symbol to give 0xFF800000.
    const Case cases[] = {
        {"00000000", 0, 0},
        {"00001205", 0x00000012'00000005, 0x00000012'00000005},
        {"000001ff", 0x00000001'000000FF, 0x00000001'000000FF},
        {"7fffff80", 0x007FFFFF'00000080, 0x007FFFFF'00000080},
        {"80000001", 0x00800000'00000001, 0xFF800000'00000001},
        {"ffffff02", 0x00FFFFFF'00000002, 0xFFFFFFFF'00000002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.narrow);
        genelf_rel rel;
        rel.r_offset = 0x10;
        rel.r_info = c.wide;
        genelf_rela rela;
        rela.r_offset = 0x14;
        rela.r_info = c.wide;
        rela.r_addend = -2;
        Scratch s;
        genelf_writeXrel(s.f, &rel, 1, 32);
        genelf_writeXrela(s.f, &rela, 1, 32);
        // The expected stream is rel offset and info, then rela offset, info and the addend -2,
        // which is written as fffffffe.
        ASSERT_EQ(s.hex(), std::string("00000010") + c.narrow + "00000014" + c.narrow + "fffffffe");

        // Both reads continue from the current position, which hex() left at the start, so rel is
        // read and then rela.
        genelf_rel* back = genelf_readXrel(s.f, nullptr, 1, GENELF_NO_OFFSET, 32);
        genelf_rela* backa = genelf_readXrela(s.f, nullptr, 1, GENELF_NO_OFFSET, 32);
        ASSERT_NE(back, nullptr);
        ASSERT_NE(backa, nullptr);
        EXPECT_EQ(back->r_offset, 0x10u);
        EXPECT_EQ(back->r_info, c.wide);
        EXPECT_EQ(backa->r_offset, 0x14u);
        EXPECT_EQ(backa->r_info, c.wide);
        EXPECT_EQ(backa->r_addend, -2);
        gen_free_hook(back);
        gen_free_hook(backa);

        elf32_rela narrow;
        narrow.r_offset = 0x14;
        // Parses the hex text back into the narrow r_info for the index widening.
        narrow.r_info = static_cast<uint32_t>(std::stoul(c.narrow, nullptr, 16));
        narrow.r_addend = -2;
        genelf_rela indexed;
        kIndexRelaFields.widen(indexed, narrow);
        EXPECT_EQ(indexed.r_info, c.index_wide);
        EXPECT_EQ(indexed.r_addend, -2);
    }

    // A symbol above 24 bits or a type above 8 bits has no ELF32 form:
    // nothing is written.
    elftest::ErrorFlag flag;
    // Reads and then clears the flag, so each check covers exactly one call.
    auto overflowed = [&flag] {
        bool set = flag.value() == -1;
        flag.reset();
        return set;
    };
    // Symbol 0x1000000 is too wide, types 0x100 and 0x80000000 exceed 8 bits, and all-ones fails
    // both limits.
    for (uint64_t wide : {uint64_t{0x01000000'00000000}, uint64_t{0x00000000'00000100},
                          uint64_t{0x00000001'80000000}, ~uint64_t{0}}) {
        SCOPED_TRACE(wide);
        genelf_rel rel;
        rel.r_info = wide;
        genelf_rela rela;
        rela.r_info = wide;
        Scratch s;
        genelf_writeXrel(s.f, &rel, 1, 32);
        EXPECT_TRUE(overflowed());
        genelf_writeXrela(s.f, &rela, 1, 32);
        EXPECT_TRUE(overflowed());
        // A record that overflows writes nothing at all.
        EXPECT_EQ(s.hex(), "");
        EXPECT_EQ(genelf_rinfo_to_elf(wide), 0u);
        EXPECT_TRUE(overflowed());
    }
}

// A symbol with the 32-bit section index goes out through the file form of
// either class and comes back the same; an index with no 16-bit form of its
// own is written as SHN_XINDEX with the index in the SYMTAB_SHNDX word.
TEST(GenelfWidening, WideSymbolsRoundTripThroughBothClasses)
{
    elftest::ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_MSB);
    struct Case {
        genelf_wide_symbol sym;
        uint32_t word;  // the SYMTAB_SHNDX word
        const char* elf32;
        const char* elf64;
    };
    // Each initializer gives name, info, other, section index, value and size. That is why the
    // ELF32 hex runs name, value, size, info, other, index, while the ELF64 hex places info, other
    // and index before value and size.
    const Case cases[] = {
        {{0x11, 0x12, 0x00, 1, 0x1000, 4},
         0,
         "00000011"
         "00001000"
         "00000004"
         "12"
         "00"
         "0001",
         "00000011"
         "12"
         "00"
         "0001"
         "0000000000001000"
         "0000000000000004"},
        {{0x22, 0x22, 0x02, 0xFFFFFFF1, 0xFFFFFFFF, 0xFFFFFFFE},
         0,
         "00000022"
         "ffffffff"
         "fffffffe"
         "22"
         "02"
         "fff1",
         "00000022"
         "22"
         "02"
         "fff1"
         "00000000ffffffff"
         "00000000fffffffe"},
        {{0x33, 0x01, 0x00, 0xFFFFFF00, 0x80, 0},
         0,
         "00000033"
         "00000080"
         "00000000"
         "01"
         "00"
         "ff00",
         "00000033"
         "01"
         "00"
         "ff00"
         "0000000000000080"
         "0000000000000000"},
        // Section 0xFF00 itself and one above 16 bits need the word.
        {{0x44, 0x11, 0x00, 0xFF00, 0x2000, 8},
         0xFF00,
         "00000044"
         "00002000"
         "00000008"
         "11"
         "00"
         "ffff",
         "00000044"
         "11"
         "00"
         "ffff"
         "0000000000002000"
         "0000000000000008"},
        {{0x55, 0x12, 0x03, 0x12345, 0x3000, 0x10},
         0x12345,
         "00000055"
         "00003000"
         "00000010"
         "12"
         "03"
         "ffff",
         "00000055"
         "12"
         "03"
         "ffff"
         "0000000000003000"
         "0000000000000010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sym.st_name);
        // The word is preset so that the test shows it is overwritten, with 0 when no extended
        // index is needed.
        uint32_t word = 0xDEADBEEF;
        genelf_symbol file;
        ASSERT_EQ(genelf_Xsymbol_from_wide(&file, &c.sym, 1, &word), &file);
        EXPECT_EQ(word, c.word);
        for (int cls : {32, 64}) {
            SCOPED_TRACE(cls);
            Scratch s;
            genelf_writeXsymbol(s.f, &file, 1, cls);
            ASSERT_EQ(s.hex(), cls == 32 ? c.elf32 : c.elf64);
            genelf_wide_symbol back;
            // The reader receives the word, so an SHN_XINDEX record resolves back to the full
            // section index.
            ASSERT_EQ(genelf_readXsymbol_wide(s.f, &back, 0, cls, word), &back);
            EXPECT_EQ(back.st_name, c.sym.st_name);
            EXPECT_EQ(back.st_info, c.sym.st_info);
            EXPECT_EQ(back.st_other, c.sym.st_other);
            EXPECT_EQ(back.st_shndx, c.sym.st_shndx);
            EXPECT_EQ(back.st_value, c.sym.st_value);
            EXPECT_EQ(back.st_size, c.sym.st_size);
        }
    }
}
