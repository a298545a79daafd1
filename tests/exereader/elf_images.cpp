/*
 * Builds the fixed ELF images the reader tests use, each returned with its builder so tests can
 * look up offsets and patch further fields. makeImage lays out code, NOBITS and data sections plus
 * an unallocated second ".text", optionally followed by symbol, string and dynamic-symbol tables.
 * makeSymImage adds symbols and a REL or RELA table aimed at .text. makeHImage writes placeholder
 * program headers and fills in their offsets and addresses after build(), because those depend on
 * where build() placed the sections.
 */
#include "elf_images.h"

#include "exereader/genelf.h"

namespace elftest {

namespace {

// Section indices in makeHImage's image, following the order sections are added after the null
// entry.
constexpr int kText = 1;
constexpr int kData = 2;

}  // namespace

Image makeImage(const ImageOptions& o)
{
    Image out;
    // The fresh builder replaces the default one, and work continues through the reference so
    // out.b keeps the offsets recorded by build().
    out.b = ElfBuilder(o.cls, o.big);
    ElfBuilder& b = out.b;
    b.machine = o.machine;
    b.type = o.type;
    Section text;
    text.name = ".text";
    text.flags = GENELF_SHF_ALLOC | GENELF_SHF_EXECINSTR;
    text.addr = 0x1000;
    // Contents are the bytes 0x00..0x3F, so a byte read from .text equals its offset.
    for (int i = 0; i < 0x40; ++i) text.data += static_cast<char>(i);
    text.align = 8;
    b.addSection(text);
    Section bss;
    bss.name = ".bss";
    bss.type = GENELF_SHT_NOBITS;
    bss.flags = 3;
    bss.addr = 0x3000;
    bss.nobitsSize = 0x100;
    bss.align = 8;
    b.addSection(bss);
    Section data;
    data.name = ".data";
    data.flags = 3;
    data.addr = 0x2000;
    data.data = "DATA1234";
    data.align = 8;
    b.addSection(data);
    // Default type, no flags: a second section named .text that is not allocated.
    Section other;
    other.name = ".text";
    other.data = "xx";
    b.addSection(other);
    // These tables take indices 5, 6 and 7 because four sections precede them; symtab.link = 6
    // therefore names .strtab.
    if (o.symbols) {
        StrTab strs;
        uint32_t mainName = strs.add("main");
        uint32_t valueName = strs.add("value");
        // Record 0 is the null symbol; "main" (name offset 1) lies in section 1 and "value" (name
        // offset 6) in section 3, .data.
        std::string syms = b.sym(0, 0, 0, 0, 0, 0) + b.sym(mainName, 0x1000, 0x10, 0x12, 0, 1) +
                           b.sym(valueName, 0x2000, 4, 0x11, 0, 3);
        Section symtab;
        symtab.name = ".symtab";
        symtab.type = GENELF_SHT_SYMTAB;
        symtab.link = 6;
        symtab.data = syms;
        symtab.align = 8;
        b.addSection(symtab);
        Section strtab;
        strtab.name = ".strtab";
        strtab.type = 3;
        strtab.data = strs.data();
        b.addSection(strtab);
        // The copy keeps link 6. Name offset 1 in its second record is "main" in the same string
        // table.
        Section dynsym = symtab;
        dynsym.name = ".dynsym";
        dynsym.type = GENELF_SHT_DYNSYM;
        dynsym.data = b.sym(0, 0, 0, 0, 0, 0) + b.sym(1, 0x1000, 0, 0x12, 0, 1);
        b.addSection(dynsym);
    }
    out.img = b.build();
    return out;
}

SymImage makeSymImage(int cls, bool big, uint16_t type, bool rela, bool symbols)
{
    SymImage out;
    out.b = ElfBuilder(cls, big);
    ElfBuilder& b = out.b;
    b.machine = 40;
    b.type = type;
    const bool reloc = type == 1;
    // For a relocatable image (type 1) symbol values are section offsets; otherwise they are
    // addresses. Example: hi at .text 0x110 is 0x110 when relocatable and 0x1110 otherwise.
    auto v = [reloc](uint64_t sectionAddr, uint64_t off) { return reloc ? off : sectionAddr + off; };
    Section text;
    text.name = ".text";
    text.flags = GENELF_SHF_ALLOC | GENELF_SHF_EXECINSTR;
    text.addr = 0x1000;
    // Four leading words give the relocation places non-zero contents. Padding to 0x120 bytes
    // keeps the symbols at 0x100 and 0x110 inside the section.
    text.data = b.word(2) + b.word(0x40) + b.word(0) + b.word(7);
    text.data += std::string(0x120 - text.data.size(), '\0');
    b.addSection(text);
    Section data;
    data.name = ".data";
    data.flags = 3;
    data.addr = 0x2000;
    data.data = "DATA1234";
    b.addSection(data);
    StrTab strs;
    // Offsets: lo 1, hi 4, loc 7, d 11, w 13, each string plus its NUL after the previous one.
    uint32_t lo = strs.add("lo"), hi = strs.add("hi"), loc = strs.add("loc"), d = strs.add("d"),
             w = strs.add("w");
    Section symtab;
    symtab.name = ".symtab";
    symtab.type = GENELF_SHT_SYMTAB;
    // Index 4 is .strtab.
    symtab.link = 4;
    // Without symbols the table is still added, empty, so the indices of later sections do not
    // move.
    if (symbols)
        symtab.data = b.sym(0, 0, 0, 0, 0, 0) + b.sym(lo, v(0x1000, 0x100), 4, 0x12, 0, 1) +
                      b.sym(hi, v(0x1000, 0x110), 4, 0x12, 0, 1) +
                      b.sym(loc, v(0x1000, 0x104), 0, 0x02, 0, 1) + b.sym(d, v(0x2000, 4), 4, 0x11, 0, 2) +
                      b.sym(w, v(0x1000, 0), 0, 0x22, 0, 1) + b.sym(lo, v(0x2000, 0), 0, 0x11, 0, 2);
    b.addSection(symtab);
    Section strtab;
    strtab.name = ".strtab";
    strtab.type = 3;
    strtab.data = strs.data();
    b.addSection(strtab);
    Section rel;
    rel.name = rela ? ".rela.text" : ".rel.text";
    // The section type follows the RELA/REL choice. link 3 names .symtab and info 1 names .text as
    // the target.
    rel.type = rela ? 4 : 9;
    rel.link = 3;
    rel.info = 1;
    struct R {
        uint64_t place, sym, type;
        int64_t addend;
    };
    // Symbol 99 is beyond the table's seven records (null plus six).
    const R rs[] = {{0, 4, 2, 0}, {4, 1, 3, 0}, {8, 99, 3, 0}, {12, 4, 5, 0x20}};
    for (const R& r : rs) {
        // Packs symbol above type: ELF32 uses sym << 8, ELF64 sym << 32. Example: symbol 1, type 3
        // gives 0x103 or 0x100000003.
        uint64_t info = cls == 32 ? (r.sym << 8 | r.type) : (r.sym << 32 | r.type);
        rel.data += b.word(r.place) + b.word(info);
        // RELA records carry a third word; REL records are two words.
        if (rela) rel.data += b.word(static_cast<uint64_t>(r.addend));
    }
    b.addSection(rel);
    out.img = b.build();
    return out;
}

HImage makeHImage(bool big, uint16_t type)
{
    HImage out;
    out.b = ElfBuilder(32, big);
    ElfBuilder& b = out.b;
    b.type = type;
    Section text;
    text.name = ".text";
    text.flags = GENELF_SHF_ALLOC | GENELF_SHF_EXECINSTR;
    text.addr = 0x1000;
    for (int i = 0; i < 0x80; ++i) text.data += static_cast<char>(i);
    text.align = 16;
    b.addSection(text);
    Section data;
    data.name = ".data";
    data.flags = 3;
    data.addr = 0x2000;
    // The literal is split so \x03 cannot swallow the following "ab" as hex digits. The explicit
    // length 13 keeps the embedded NULs: 01 02 03 a b NUL a b c NUL x y z.
    data.data = std::string(
        "\x01\x02\x03"
        "ab\0"
        "abc\0"
        "xyz",
        13);
    data.align = 16;
    b.addSection(data);
    ProgramHeader ph;
    // Placeholders with default fields; the loop below patches their offsets, addresses and sizes.
    b.addProgramHeader(ph);
    b.addProgramHeader(ph);
    ProgramHeader empty;
    empty.filesz = 0;
    b.addProgramHeader(empty);
    out.img = b.build();
    struct Load {
        int section;
        uint64_t vaddr, paddr, size;
    };
    const Load loads[] = {{kText, 0x1000, 0x8001000, 0x80}, {kData, 0x2000, 0x9002000, 13}};
    for (int i = 0; i < 2; ++i) {
        // 32 is the ELF32 program-header size. Patched fields: offset at +4, vaddr +8, paddr +12,
        // filesz +16, memsz +20.
        uint64_t at = b.phoff + 32 * static_cast<uint64_t>(i);
        b.patch(out.img, at + 4, b.sectionOffsets[loads[i].section], 4);
        b.patch(out.img, at + 8, loads[i].vaddr, 4);
        b.patch(out.img, at + 12, loads[i].paddr, 4);
        b.patch(out.img, at + 16, loads[i].size, 4);
        b.patch(out.img, at + 20, loads[i].size, 4);
    }
    // The third header: memory but no file contents, at .text's offset.
    uint64_t at = b.phoff + 64;
    // filesz stays 0 for this header, while offset, paddr and memsz are set.
    b.patch(out.img, at + 4, b.sectionOffsets[kText], 4);
    b.patch(out.img, at + 12, 0x7000000, 4);
    b.patch(out.img, at + 20, 0x100, 4);
    return out;
}

uint64_t shSizeOff(int cls)
{
    // ELF32: name, type, flags, addr and offset are 4 bytes each, so sh_size is at 20. ELF64:
    // flags, addr and offset are 8 bytes, giving 4+4+8+8+8 = 32.
    return cls == 32 ? 20 : 32;
}
uint64_t shLinkOff(int cls)
{
    // sh_size's width (4 or 8) added to its offset gives 24 and 40.
    return cls == 32 ? 24 : 40;
}

}  // namespace elftest
