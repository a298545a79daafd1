// Writers of the ELF library: byte layouts of each record in both classes
// and byte orders, extended numbering, section padding and narrowing.
#include <gtest/gtest.h>

#include <string>

#include "elf_builder.h"
#include "exereader/genelf.h"
#include "shared/gen_alloc.h"

using namespace elftest;

namespace {

// A scratch stream whose written bytes can be taken back.
struct Sink {
    // The stream is opened when a Sink is made and closed in the destructor. A null stream from
    // tmpfile is left unclosed.
    FILE* f = tmpfile();
    ~Sink()
    {
        if (f) fclose(f);
    }
    std::string bytes() const
    {
        // Flushing first makes ftell report every byte written so far and lets fread see bytes
        // still held in the stdio buffer.
        fflush(f);
        long end = ftell(f);
        std::string out(static_cast<size_t>(end), '\0');
        rewind(f);
        size_t got = fread(out.data(), 1, out.size(), f);
        // Trims the string to what fread really returned, so a short read cannot leave trailing
        // zero bytes in the result.
        out.resize(got);
        // Seeking back to the end lets a test write more after reading, so later writes append
        // instead of overwriting from the start.
        fseek(f, 0, SEEK_END);
        return out;
    }
};

// Gives two lowercase hex digits per byte, high nibble first. For example, the byte 0x7F becomes
// "7f", and an empty input gives an empty string.
std::string hex(const std::string& s)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

genelf_header sampleHeader()
{
    genelf_header h;
    // Ident bytes 7 to 15 are zero-filled by the aggregate initializer. Byte 5 holds 1 whatever
    // byte order the test sets, and the writers copy the ident bytes as they stand.
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    for (int i = 0; i < 16; ++i) h.e_ident[i] = ident[i];
    h.e_type = 1;
    h.e_machine = 0x28;
    h.e_version = 1;
    h.e_entry = 0x8000;
    h.e_phoff = 0;
    h.e_shoff = 0x100;
    h.e_flags = 0x05000000;
    h.e_ehsize = 52;
    h.e_shentsize = 40;
    h.e_shnum = 5;
    h.e_shstrndx = 4;
    return h;
}

}  // namespace

TEST(GenelfWrite, HeaderLayoutsOfBothClasses)
{
    ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_LSB);
    genelf_header h = sampleHeader();
    {
        Sink s;
        // A null section 0 is accepted here because shnum 5 and shstrndx 4 both fit the 16-bit
        // header fields.
        ASSERT_TRUE(genelf_writeXheader(s.f, &h, nullptr, 32));
        // Traced in little-endian order: e_entry 0x8000 becomes 00800000 and e_shoff 0x100 becomes
        // 00010000. e_flags 0x05000000 ends in 05, e_phentsize and e_phnum come out as zero, and
        // the whole header is 52 bytes.
        EXPECT_EQ(hex(s.bytes()),
                  "7f454c46010101000000000000000000"
                  "01002800010000000080000000000000000100000000000534000000000028000500"
                  "0400");
    }
    // The ident still says byte order 1, yet the words below come out big-endian. The writer
    // follows the order set here, not the ident.
    genelf_set_byte_order(GENELF_ORDER_MSB);
    {
        Sink s;
        ASSERT_TRUE(genelf_writeXheader(s.f, &h, nullptr, 64));
        // In class 64, e_entry, e_phoff and e_shoff widen to 8 bytes, which gives 64 bytes in all.
        // e_ehsize is still written as 0x34, so the writer does not correct it.
        EXPECT_EQ(hex(s.bytes()),
                  "7f454c46010101000000000000000000"
                  "0001002800000001"
                  "0000000000008000"
                  "0000000000000000"
                  "0000000000000100"
                  "05000000"
                  "0034000000000028"
                  "00050004");
    }
}

TEST(GenelfWrite, ExtendedNumberingGoesIntoSectionZero)
{
    ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_LSB);
    genelf_header h = sampleHeader();
    // 70000 does not fit the 16-bit e_shnum field, so the writer has to use extended numbering.
    h.e_shnum = 70000;
    h.e_shstrndx = 69999;
    genelf_secheader zero;
    Sink s;
    ASSERT_TRUE(genelf_writeXheader(s.f, &h, &zero, 32));
    std::string b = s.bytes();
    ASSERT_EQ(b.size(), 52u);
    // Bytes 48 to 51 hold e_shnum and e_shstrndx. The count is written as 0 and the index as
    // 0xFFFF, and the real values move into section 0's sh_size and sh_link.
    EXPECT_EQ(hex(b.substr(48)), "0000ffff");
    EXPECT_EQ(zero.sh_size, 70000u);
    EXPECT_EQ(zero.sh_link, 69999u);

    // A name-table index below the reserved range stays in the header.
    h.e_shstrndx = 7;
    genelf_secheader zero2;
    Sink s2;
    ASSERT_TRUE(genelf_writeXheader(s2.f, &h, &zero2, 64));
    // At offset 60 of the 64-byte header, the count is still 0 because it stays above 16 bits.
    // Index 7 is written directly, so section 0's sh_link is left at 0.
    EXPECT_EQ(hex(s2.bytes().substr(60)), "00000700");
    EXPECT_EQ(zero2.sh_link, 0u);

    // Without a section 0 there is nowhere to put the count.
    ErrorFlag flag;
    Sink s3;
    // The count still needs section 0 but none is given. The call fails, sets the flag to -1 and
    // writes no bytes at all.
    EXPECT_FALSE(genelf_writeXheader(s3.f, &h, nullptr, 32));
    EXPECT_EQ(flag.value(), -1);
    EXPECT_TRUE(s3.bytes().empty());
}

TEST(GenelfWrite, RecordLayouts)
{
    ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_MSB);
    genelf_symbol sym;
    sym.st_name = 0x11;
    sym.st_info = 0x12;
    sym.st_other = 0x02;
    // 0xFFF1 is the standard SHN_ABS index. It fits the 16-bit field in both classes.
    sym.st_shndx = 0xFFF1;
    sym.st_value = 0x1'0000'2000;  // cut to 32 bits for ELF32 without a check
    sym.st_size = 0x30;
    genelf_rela rela;
    rela.r_offset = 0x40;
    // The info is held in the 64-bit form, symbol 5 and type 3. ELF32 repacks it as (5 << 8) | 3 =
    // 0x503, which is the "00000503" expected below.
    rela.r_info = (uint64_t{5} << 32) | 3;
    // -4 is written as fffffffc in 32 bits and sign-extended to 16 f digits in 64 bits.
    rela.r_addend = -4;
    genelf_rel rel;
    rel.r_offset = 0x44;
    rel.r_info = (uint64_t{6} << 32) | 2;
    genelf_progheader ph;
    ph.p_type = 1;
    ph.p_flags = 5;
    ph.p_offset = 0x1000;
    ph.p_vaddr = 0x8000;
    ph.p_paddr = 0x9000;
    ph.p_filesz = 0x20;
    ph.p_memsz = 0x40;
    ph.p_align = 0x1000;
    genelf_secheader sh;
    sh.sh_name = 1;
    sh.sh_type = 1;
    sh.sh_flags = 6;
    sh.sh_addr = 0x8000;
    sh.sh_offset = 0x1000;
    sh.sh_size = 0x20;
    sh.sh_link = 2;
    sh.sh_info = 3;
    sh.sh_addralign = 4;
    sh.sh_entsize = 0;

    struct Case {
        int cls;
        std::string symbol, rela, rel, prog, sec;
    };
    // The field order differs between classes. An ELF32 symbol is name, value, size, info, other,
    // shndx, while ELF64 puts info, other and shndx before value and size. Likewise p_flags moves
    // from seventh place in ELF32 to second in ELF64.
    const Case cases[] = {
        {32,
         "000000110000200000000030"
         "1202fff1",
         "00000040"
         "00000503"
         "fffffffc",
         "00000044"
         "00000602",
         "00000001000010000000800000009000000000200000004000000005"
         "00001000",
         "00000001000000010000000600008000000010000000002000000002000000030000000400000000"},
        {64,
         "00000011"
         "1202fff1"
         "0000000100002000"
         "0000000000000030",
         "0000000000000040"
         "0000000500000003"
         "fffffffffffffffc",
         "0000000000000044"
         "0000000600000002",
         "00000001"
         "00000005"
         "0000000000001000"
         "0000000000008000"
         "0000000000009000"
         "0000000000000020"
         "0000000000000040"
         "0000000000001000",
         "00000001"
         "00000001"
         "0000000000000006"
         "0000000000008000"
         "0000000000001000"
         "0000000000000020"
         "00000002"
         "00000003"
         "0000000000000004"
         "0000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        Sink a, b, d, e, f;
        genelf_writeXsymbol(a.f, &sym, 1, c.cls);
        genelf_writeXrela(b.f, &rela, 1, c.cls);
        genelf_writeXrel(d.f, &rel, 1, c.cls);
        genelf_writeXprogheader(e.f, &ph, 1, c.cls);
        // Only the section-header writer's result is checked. It returns the number of records
        // written, 1 here.
        EXPECT_EQ(genelf_writeXsecheader(f.f, &sh, 1, c.cls), 1);
        EXPECT_EQ(hex(a.bytes()), c.symbol);
        EXPECT_EQ(hex(b.bytes()), c.rela);
        EXPECT_EQ(hex(d.bytes()), c.rel);
        EXPECT_EQ(hex(e.bytes()), c.prog);
        EXPECT_EQ(hex(f.bytes()), c.sec);
    }

    // Little-endian words and the raw SYMTAB_SHNDX writer.
    genelf_set_byte_order(GENELF_ORDER_LSB);
    // genelf_write_words writes each word in the byte order last set: 0x01020304 becomes 04030201.
    const uint32_t words[2] = {0x01020304, 0xA0B0C0D0};
    Sink w;
    genelf_write_words(w.f, words, 2);
    EXPECT_EQ(hex(w.bytes()), "04030201d0c0b0a0");
}

TEST(GenelfWrite, NarrowingFailuresAndBadClasses)
{
    ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_LSB);
    ErrorFlag flag;
    genelf_rel farRel;
    // An offset above 32 bits cannot be stored in an ELF32 Rel.
    farRel.r_offset = 0x1'0000'0000;
    genelf_rela bigAddend;
    // 2^31 is one more than INT32_MAX, so the addend cannot become a 32-bit signed value.
    bigAddend.r_addend = int64_t{1} << 31;
    genelf_rel wideSymbol;
    // Symbol 0x1000000 needs 25 bits, but ELF32 r_info keeps only 24 bits for the symbol index.
    wideSymbol.r_info = uint64_t{0x1000000} << 32;
    genelf_progheader farPh;
    farPh.p_vaddr = 0x1'0000'0000;
    genelf_secheader farSh;
    farSh.sh_addr = 0x1'0000'0000;
    genelf_symbol sym;

    Sink s;
    genelf_writeXrel(s.f, &farRel, 1, 32);
    EXPECT_EQ(flag.value(), -1);
    flag.reset();
    genelf_writeXrela(s.f, &bigAddend, 1, 32);
    EXPECT_EQ(flag.value(), -1);
    flag.reset();
    genelf_writeXrel(s.f, &wideSymbol, 1, 32);
    EXPECT_EQ(flag.value(), -1);
    flag.reset();
    genelf_writeXprogheader(s.f, &farPh, 1, 32);
    EXPECT_EQ(flag.value(), -1);
    flag.reset();
    // The section-header writer reports failure by returning 0 records.
    EXPECT_EQ(genelf_writeXsecheader(s.f, &farSh, 1, 32), 0);
    EXPECT_EQ(flag.value(), -1);
    flag.reset();
    // All five failed calls wrote to the same sink and it is still empty, so a record that cannot
    // be narrowed writes nothing.
    EXPECT_TRUE(s.bytes().empty());

    // farSh would fit class 64, so each failure in this loop comes from the class value being
    // neither 32 nor 64.
    for (int cls : {0, 16, 128}) {
        genelf_writeXsymbol(s.f, &sym, 1, cls);
        EXPECT_EQ(flag.value(), -1);
        flag.reset();
        EXPECT_EQ(genelf_writeXsecheader(s.f, &farSh, 1, cls), 0);
        EXPECT_EQ(flag.value(), -1);
        flag.reset();
    }
    EXPECT_TRUE(s.bytes().empty());

    // Without a flag, a narrowing failure ends the program with code 1.
    EXPECT_EXIT(
        {
            genelf_set_error_flag(nullptr);
            genelf_writeXrel(s.f, &farRel, 1, 32);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "ELF file overflow");
}

TEST(GenelfWrite, SectionPaddingAndOffsets)
{
    ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_LSB);
    const std::string data = "ABCDEFGH";
    for (int cls : {32, 64}) {
        SCOPED_TRACE(cls);
        // sh_addralign 8 at 0x1003: five zero bytes, then the contents.
        genelf_secheader sh;
        sh.sh_type = 1;
        sh.sh_addralign = 8;
        sh.sh_size = data.size();
        uint64_t offset = 0x1003;
        Sink s;
        ASSERT_TRUE(genelf_writeXsection(s.f, &sh, data.data(), &offset, cls));
        EXPECT_EQ(sh.sh_offset, 0x1008u);
        // The offset moves past the contents: 0x1008 + 8 = 0x1010.
        EXPECT_EQ(offset, 0x1010u);
        EXPECT_EQ(s.bytes(), std::string(5, '\0') + data);

        // An empty section keeps its padding but has offset 0.
        genelf_secheader empty;
        empty.sh_type = 1;
        empty.sh_addralign = 4;
        offset = 0x1001;
        Sink e;
        ASSERT_TRUE(genelf_writeXsection(e.f, &empty, nullptr, &offset, cls));
        // The padding from 0x1001 up to the 4-byte boundary 0x1004 is still written, but a section
        // without contents records offset 0.
        EXPECT_EQ(empty.sh_offset, 0u);
        EXPECT_EQ(offset, 0x1004u);
        EXPECT_EQ(e.bytes(), std::string(3, '\0'));

        // NOBITS takes an offset but no room in the file.
        genelf_secheader bss;
        bss.sh_type = GENELF_SHT_NOBITS;
        bss.sh_size = 0x100;
        bss.sh_addralign = 16;
        offset = 0x2004;
        Sink n;
        ASSERT_TRUE(genelf_writeXsection(n.f, &bss, nullptr, &offset, cls));
        // 0x2004 rounds up to 0x2010 at 16-byte alignment. The offset is then not advanced by
        // sh_size 0x100, and only the 12 padding bytes reach the file.
        EXPECT_EQ(bss.sh_offset, 0x2010u);
        EXPECT_EQ(offset, 0x2010u);
        EXPECT_EQ(n.bytes().size(), 12u);

        // Types without a writer, record tables without an entry size, and
        // contents missing for a size all give false.
        genelf_secheader odd;
        odd.sh_type = 6;  // SHT_DYNAMIC
        odd.sh_size = 8;
        offset = 0;
        Sink o;
        EXPECT_FALSE(genelf_writeXsection(o.f, &odd, data.data(), &offset, cls));
        // These are the standard SYMTAB, RELA, REL and SYMTAB_SHNDX type numbers. Each is refused
        // here because sh_entsize is left unset.
        for (uint32_t type : {2u, 4u, 9u, 18u}) {
            genelf_secheader table;
            table.sh_type = type;
            table.sh_size = 48;
            offset = 0;
            EXPECT_FALSE(genelf_writeXsection(o.f, &table, data.data(), &offset, cls)) << type;
        }
        genelf_secheader noBytes;
        noBytes.sh_type = 1;
        noBytes.sh_size = 4;
        offset = 0;
        EXPECT_FALSE(genelf_writeXsection(o.f, &noBytes, nullptr, &offset, cls));
        // No padding reached the stream either, so each of these refusals happens before any byte
        // is written.
        EXPECT_TRUE(o.bytes().empty());
        // A null section header is refused as well.
        EXPECT_FALSE(genelf_writeXsection(o.f, nullptr, data.data(), &offset, cls));
    }
}

TEST(GenelfWrite, SymbolTablesNarrowToSixteenByteEntries)
{
    ByteOrderGuard order;
    genelf_set_byte_order(GENELF_ORDER_MSB);
    genelf_symbol syms[3];
    for (int i = 0; i < 3; ++i) {
        syms[i].st_name = static_cast<uint32_t>(i + 1);
        syms[i].st_value = 0x100u * static_cast<uint64_t>(i);
        syms[i].st_info = 0x12;
        syms[i].st_shndx = 1;
    }
    genelf_secheader sh;
    sh.sh_type = GENELF_SHT_SYMTAB;
    // The table is given in the 24-byte in-memory record size, three entries making 72 bytes.
    sh.sh_size = 3 * 24;
    sh.sh_entsize = 24;
    sh.sh_addralign = 4;
    uint64_t offset = 0x40;
    Sink s;
    AllocCounter counter;
    // Offset 0x40 is already 4-aligned, so no padding is written. The 48 narrowed bytes end at
    // 0x40 + 0x30 = 0x70.
    ASSERT_TRUE(genelf_writeXsection(s.f, &sh, syms, &offset, 32));
    // Equal counts show that any buffer the writer allocates for the narrowed records is freed
    // before it returns.
    EXPECT_EQ(counter.allocations(), counter.frees());
    EXPECT_EQ(sh.sh_entsize, 16u);
    EXPECT_EQ(sh.sh_size, 48u);
    EXPECT_EQ(sh.sh_offset, 0x40u);
    EXPECT_EQ(offset, 0x70u);
    std::string b = s.bytes();
    ASSERT_EQ(b.size(), 48u);
    // Entry 1 in the ELF32 order: name 2, value 0x100, size 0, info 0x12, other 0, shndx 1.
    EXPECT_EQ(hex(b.substr(16, 16)),
              "00000002"
              "00000100"
              "00000000"
              "12"
              "00"
              "0001");

    // ELF64 writes the X records as they stand.
    genelf_secheader sh64 = sh;
    // sh was rewritten by the ELF32 call, so the 24-byte size and entry size are restored before
    // the copy is reused.
    sh64.sh_size = 3 * 24;
    sh64.sh_entsize = 24;
    offset = 0;
    Sink s64;
    ASSERT_TRUE(genelf_writeXsection(s64.f, &sh64, syms, &offset, 64));
    // 3 × 24 = 72 bytes, because ELF64 needs no narrowing.
    EXPECT_EQ(s64.bytes().size(), 72u);
    EXPECT_EQ(sh64.sh_entsize, 24u);
}

TEST(GenelfWrite, WriteBytes)
{
    Sink s;
    // A null pointer with length 0 succeeds. With a nonzero length it fails.
    EXPECT_TRUE(genelf_write_bytes(s.f, nullptr, 0));
    EXPECT_FALSE(genelf_write_bytes(s.f, nullptr, 3));
    EXPECT_TRUE(genelf_write_bytes(s.f, "xyz", 3));
    EXPECT_EQ(s.bytes(), "xyz");
    // A stream that takes nothing gives false instead of spinning.
    FILE* ro = tmpfile();
    ASSERT_NE(ro, nullptr);
    // Reopening the temporary file read-only leaves a stream that fwrite cannot write to.
    FILE* reopened = freopen(nullptr, "rb", ro);
    // freopen with a null path may not be supported. When it fails, the check is skipped.
    if (reopened) {
        EXPECT_FALSE(genelf_write_bytes(reopened, "xyz", 3));
        fclose(reopened);
    }
}
