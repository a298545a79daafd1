// The ELF library's writers: headers, program and section headers, symbols,
// relocations and section contents of either class.
#include <cstring>
#include <initializer_list>

#include "exereader/genelf.h"
#include "exereader/genelf_internal.h"
#include "exereader/genelf_widening.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"

using namespace genelf_detail;

namespace {

// Serializes ELF headers, program and section headers, symbols, relocations and section contents
// to a stdio stream through genelf_write16/32/64, for either the 32- or 64-bit class. Each record
// kind has a 32-bit writer, a 64-bit writer and a genelf_writeX entry that takes the wide form:
// class 64 writes it directly, class 32 narrows it into an allocated copy, writes that and frees
// it, and any other class goes to genelf_bad_class. Section writing pads the stream to the
// section's alignment, stores the resulting offset in the header, advances a running offset the
// caller holds, then dispatches on section type to a byte, symbol, relocation or word writer.
// Callers pass the same offset variable through successive section writes so that each header's
// offset matches the bytes actually emitted.
constexpr uint32_t kShtNull = 0;
constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtStrtab = 3;
constexpr uint32_t kShtRela = 4;
constexpr uint32_t kShtNote = 7;
constexpr uint32_t kShtRel = 9;
constexpr uint32_t kShtGroup = 17;
constexpr uint64_t kElf32SymSize = 16;

// The 16 identification bytes are copied as they are; the result of gen_safe_fwrite is discarded,
// so a short write is not reported to the caller.
void write_ident(FILE* stream, const uint8_t* ident)
{
    (void)gen_safe_fwrite("ELF file", ident, 1, 16, stream);
}

// Zero bytes up to the next multiple of align, added to *offset.
void pad_to(FILE* stream, uint64_t align, uint64_t* offset)
{
    // An alignment of 0 or 1 places no constraint, so nothing is written.
    if (align <= 1) return;
    // For a power-of-two align this is the distance to the next multiple: align 8, offset 13 gives
    // 7 & 13 = 5, 8 - 5 = 3, 7 & 3 = 3, so 3 bytes and offset 16; offset 16 gives 7 & (8 - 0) = 0.
    uint64_t pad = (align - 1) & (align - ((align - 1) & *offset));
    // Padding goes out one byte at a time and putc results are not checked.
    for (uint64_t i = 0; i < pad; ++i) putc(0, stream);
    *offset += pad;
}

// The writer of records of either class: 64-bit records are written as
// they are, 32-bit ones through a narrowed copy (nothing for no records).
template <class Wide, class Narrow, class Narrowing>
void write_by_class(FILE* stream, const Wide* in, uint64_t count, int32_t elf_class,
                    void (*write64)(FILE*, const Wide*, uint64_t), Narrowing narrowing,
                    void (*write32)(FILE*, const Narrow*, uint64_t))
{
    if (elf_class == 64) {
        write64(stream, in, count);
        return;
    }
    // Any class other than 32 or 64 is reported and nothing is written.
    if (elf_class != 32) {
        genelf_bad_class();
        return;
    }
    // With no records the narrowing is never called, so nothing is allocated.
    if (count == 0) return;
    Narrow* narrow = narrowing(in, count);
    // A null copy means the narrowing failed, and no bytes of this batch are written.
    if (!narrow) return;
    write32(stream, narrow, count);
    // The narrowed copy belongs to this function and is freed once it has been written.
    gen_free_hook(narrow);
}

// How a section's bytes are produced: None writes nothing, Bytes copies raw bytes, Symbols and
// Relocations go through the class's record writers, Words writes 32-bit entries, Unknown is
// refused.
enum class Contents { None, Bytes, Symbols, Relocations, Words, Unknown };

Contents contents_of(uint32_t type)
{
    switch (type) {
        // Null and NOBITS sections take no bytes in the file.
        case kShtNull:
        case GENELF_SHT_NOBITS:
            return Contents::None;
        case kShtProgbits:
        case kShtStrtab:
        case kShtNote:
        case kShtGroup:
            return Contents::Bytes;
        case GENELF_SHT_SYMTAB:
            return Contents::Symbols;
        case kShtRela:
        case kShtRel:
            return Contents::Relocations;
        // An extended section index table is a plain array of 32-bit words.
        case GENELF_SHT_SYMTAB_SHNDX:
            return Contents::Words;
        default:
            return Contents::Unknown;
    }
}

// The contents of one section of either class after its padding and
// offset are settled. Record-holding types need an entry size to count
// their records; without one nothing is written and the result is false.
template <class Sym, class Rel, class Rela>
bool write_contents(FILE* stream, uint32_t type, uint64_t size, uint64_t entsize, const void* contents,
                    void (*write_sym)(FILE*, const Sym*, uint64_t),
                    void (*write_rel)(FILE*, const Rel*, uint64_t),
                    void (*write_rela)(FILE*, const Rela*, uint64_t))
{
    Contents kind = contents_of(type);
    // Types with no file contents succeed without touching the stream.
    if (kind == Contents::None) return true;
    if (kind == Contents::Unknown) return false;
    // Raw sections are written as exactly size bytes; the null and zero-size cases are decided by
    // genelf_write_bytes.
    if (kind == Contents::Bytes) return genelf_write_bytes(stream, contents, size);
    if (entsize == 0 || !contents) return false;
    // The count truncates: size 50 with entsize 16 gives 3 records and the 2 trailing bytes are
    // not written.
    uint64_t count = size / entsize;
    switch (kind) {
        case Contents::Symbols:
            write_sym(stream, static_cast<const Sym*>(contents), count);
            return true;
        case Contents::Relocations:
            // The section type, not the entry size, picks between the Rela and Rel layouts.
            if (type == kShtRela)
                write_rela(stream, static_cast<const Rela*>(contents), count);
            else
                write_rel(stream, static_cast<const Rel*>(contents), count);
            return true;
        default:
            // Only the Words kind reaches this branch.
            genelf_write_words(stream, static_cast<const uint32_t*>(contents), count);
            return true;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Headers

void elf_writeheader(FILE* stream, const elf32_header* hdr)
{
    // Fields go out in the 32-bit header's order, with entry point and both table offsets as
    // 4-byte values.
    write_ident(stream, hdr->e_ident);
    genelf_write16(stream, hdr->e_type);
    genelf_write16(stream, hdr->e_machine);
    genelf_write32(stream, hdr->e_version);
    genelf_write32(stream, hdr->e_entry);
    genelf_write32(stream, hdr->e_phoff);
    genelf_write32(stream, hdr->e_shoff);
    genelf_write32(stream, hdr->e_flags);
    genelf_write16(stream, hdr->e_ehsize);
    genelf_write16(stream, hdr->e_phentsize);
    genelf_write16(stream, hdr->e_phnum);
    genelf_write16(stream, hdr->e_shentsize);
    genelf_write16(stream, hdr->e_shnum);
    genelf_write16(stream, hdr->e_shstrndx);
}

void elf64_writeheader(FILE* stream, const elf64_header* hdr)
{
    // Same order as the 32-bit header, but entry point and both table offsets are 8 bytes wide.
    write_ident(stream, hdr->e_ident);
    genelf_write16(stream, hdr->e_type);
    genelf_write16(stream, hdr->e_machine);
    genelf_write32(stream, hdr->e_version);
    genelf_write64(stream, hdr->e_entry);
    genelf_write64(stream, hdr->e_phoff);
    genelf_write64(stream, hdr->e_shoff);
    genelf_write32(stream, hdr->e_flags);
    genelf_write16(stream, hdr->e_ehsize);
    genelf_write16(stream, hdr->e_phentsize);
    genelf_write16(stream, hdr->e_phnum);
    genelf_write16(stream, hdr->e_shentsize);
    genelf_write16(stream, hdr->e_shnum);
    genelf_write16(stream, hdr->e_shstrndx);
}

int32_t genelf_writeheader(FILE* stream, const elf64_header* hdr, int32_t elf_class)
{
    if (elf_class == 64) {
        elf64_writeheader(stream, hdr);
        return 1;
    }
    if (elf_class != 32) {
        genelf_bad_class();
        return 0;
    }
    elf32_header narrow;
    // A failed narrowing writes nothing and returns 0.
    if (!elf64_header_to_elf(hdr, &narrow)) return 0;
    elf_writeheader(stream, &narrow);
    return 1;
}

bool genelf_writeXheader(FILE* stream, const genelf_header* hdr, genelf_secheader* section0,
                         int32_t elf_class)
{
    // The class is checked before section0 can be modified, so a bad class leaves it untouched.
    if (elf_class != 32 && elf_class != 64) {
        genelf_bad_class();
        return false;
    }
    elf64_header out;
    memcpy(out.e_ident, hdr->e_ident, sizeof out.e_ident);
    out.e_type = hdr->e_type;
    out.e_machine = hdr->e_machine;
    out.e_version = hdr->e_version;
    out.e_entry = hdr->e_entry;
    out.e_phoff = hdr->e_phoff;
    out.e_shoff = hdr->e_shoff;
    out.e_flags = hdr->e_flags;
    out.e_ehsize = hdr->e_ehsize;
    out.e_phentsize = hdr->e_phentsize;
    out.e_phnum = hdr->e_phnum;
    out.e_shentsize = hdr->e_shentsize;
    // Both counts are first truncated to 16 bits; the extended-numbering branch below replaces
    // them when they do not fit.
    out.e_shnum = static_cast<uint16_t>(hdr->e_shnum);
    out.e_shstrndx = static_cast<uint16_t>(hdr->e_shstrndx);
    // ELF extended numbering: a section count at or above SHN_LORESERVE is stored in section 0's
    // sh_size and the header's e_shnum becomes 0.
    if (hdr->e_shnum >= GENELF_SHN_LORESERVE) {
        // Without a section 0 to carry the real count the header cannot be written, and nothing
        // is.
        if (!section0) {
            genelf_error("genelf_writeXheader: Unable to write ELF header");
            return false;
        }
        section0->sh_size = hdr->e_shnum;
        out.e_shnum = 0;
        // The string table index moves to section 0's sh_link in the same way, with e_shstrndx set
        // to SHN_XINDEX; section0 is only updated here, so the caller must write it out
        // afterwards.
        if (hdr->e_shstrndx >= GENELF_SHN_LORESERVE) {
            section0->sh_link = hdr->e_shstrndx;
            out.e_shstrndx = GENELF_SHN_XINDEX;
        }
    }
    return genelf_writeheader(stream, &out, elf_class) == 1;
}

// ---------------------------------------------------------------------------
// Program and section headers

void elf_writeprogheader(FILE* stream, const elf32_progheader* in, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        const elf32_progheader& p = in[i];
        // The 32-bit program header order: type, offset, vaddr, paddr, filesz, memsz, flags,
        // align.
        for (uint32_t v :
             {p.p_type, p.p_offset, p.p_vaddr, p.p_paddr, p.p_filesz, p.p_memsz, p.p_flags, p.p_align})
            genelf_write32(stream, v);
    }
}

void elf64_writeprogheader(FILE* stream, const elf64_progheader* in, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        const elf64_progheader& p = in[i];
        genelf_write32(stream, p.p_type);
        // The 64-bit layout moves flags to directly after type, before the 8-byte fields.
        genelf_write32(stream, p.p_flags);
        for (uint64_t v : {p.p_offset, p.p_vaddr, p.p_paddr, p.p_filesz, p.p_memsz, p.p_align})
            genelf_write64(stream, v);
    }
}

void genelf_writeXprogheader(FILE* stream, const genelf_progheader* in, uint64_t count, int32_t elf_class)
{
    // The lambda adapts genelf_progheader_to_elf, passing null as its first argument, to the
    // two-argument narrowing that write_by_class calls.
    write_by_class(
        stream, in, count, elf_class, elf64_writeprogheader,
        [](const genelf_progheader* p, uint64_t n) { return genelf_progheader_to_elf(p, nullptr, n); },
        elf_writeprogheader);
}

void elf_writesecheader(FILE* stream, const elf32_secheader* in, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        const elf32_secheader& s = in[i];
        // Ten 32-bit words per 32-bit section header.
        for (uint32_t v : {s.sh_name, s.sh_type, s.sh_flags, s.sh_addr, s.sh_offset, s.sh_size, s.sh_link,
                           s.sh_info, s.sh_addralign, s.sh_entsize})
            genelf_write32(stream, v);
    }
}

void elf64_writesecheader(FILE* stream, const elf64_secheader* in, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        const elf64_secheader& s = in[i];
        genelf_write32(stream, s.sh_name);
        genelf_write32(stream, s.sh_type);
        // In the 64-bit layout name and type stay 4 bytes, flags through size are 8, link and info
        // stay 4, and alignment and entry size are 8.
        for (uint64_t v : {s.sh_flags, s.sh_addr, s.sh_offset, s.sh_size}) genelf_write64(stream, v);
        genelf_write32(stream, s.sh_link);
        genelf_write32(stream, s.sh_info);
        genelf_write64(stream, s.sh_addralign);
        genelf_write64(stream, s.sh_entsize);
    }
}

int32_t genelf_writeXsecheader(FILE* stream, const genelf_secheader* in, uint64_t count, int32_t elf_class)
{
    if (elf_class == 64) {
        elf64_writesecheader(stream, in, count);
        return 1;
    }
    if (elf_class != 32) {
        genelf_bad_class();
        return 0;
    }
    // Zero headers succeed without allocating.
    if (count == 0) return 1;
    auto* narrow = static_cast<elf32_secheader*>(alloc_array(count, sizeof(elf32_secheader)));
    if (!narrow) return 0;
    for (uint64_t i = 0; i < count; ++i) {
        // Narrowing is all or nothing: if any header fails, the buffer is freed and nothing at all
        // is written.
        if (!genelf_secheader_to_elf(&in[i], &narrow[i])) {
            gen_free_hook(narrow);
            return 0;
        }
    }
    elf_writesecheader(stream, narrow, count);
    gen_free_hook(narrow);
    return 1;
}

// ---------------------------------------------------------------------------
// Symbols

void elf_writesymbol(FILE* stream, const elf32_symbol* in, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        // 4 + 4 + 4 + 1 + 1 + 2 bytes, the 16-byte 32-bit symbol that kElf32SymSize describes.
        genelf_write32(stream, in[i].st_name);
        genelf_write32(stream, in[i].st_value);
        genelf_write32(stream, in[i].st_size);
        putc(in[i].st_info, stream);
        putc(in[i].st_other, stream);
        genelf_write16(stream, in[i].st_shndx);
    }
}

void elf_writesymbols(FILE* stream, const elf32_symbol* in, uint64_t count)
{
    // Writes the same bytes as elf_writesymbol.
    elf_writesymbol(stream, in, count);
}

void elf64_writesymbol(FILE* stream, const elf64_symbol* in, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        genelf_write32(stream, in[i].st_name);
        // The 64-bit symbol puts info, other and shndx before value and size: 4 + 1 + 1 + 2 + 8 +
        // 8 = 24 bytes.
        putc(in[i].st_info, stream);
        putc(in[i].st_other, stream);
        genelf_write16(stream, in[i].st_shndx);
        genelf_write64(stream, in[i].st_value);
        genelf_write64(stream, in[i].st_size);
    }
}

void genelf_writeXsymbol(FILE* stream, const genelf_symbol* in, uint64_t count, int32_t elf_class)
{
    // A 32-bit symbol table holds at most 2^32 - 1 symbols.
    auto narrowing = [](const genelf_symbol* symbols, uint64_t n) -> elf32_symbol* {
        // Larger counts are reported as overflow, and the null result makes write_by_class write
        // nothing.
        if (n > UINT32_MAX) {
            genelf_overflow();
            return nullptr;
        }
        return genelf_symbol_to_elf(symbols, n);
    };
    write_by_class(stream, in, count, elf_class, elf64_writesymbol, narrowing, elf_writesymbol);
}

// ---------------------------------------------------------------------------
// Relocations

elf32_rel* genelf_rel_to_elf(const genelf_rel* in, uint64_t count)
{
    return kRelFields.narrow_checked(nullptr, in, count);
}

elf32_rela* genelf_rela_to_elf(const genelf_rela* in, uint64_t count)
{
    return kRelaFields.narrow_checked(nullptr, in, count);
}

void elf_writerel(FILE* stream, const elf32_rel* in, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        genelf_write32(stream, in[i].r_offset);
        genelf_write32(stream, in[i].r_info);
    }
}

void elf64_writerel(FILE* stream, const elf64_rel* in, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        genelf_write64(stream, in[i].r_offset);
        genelf_write64(stream, in[i].r_info);
    }
}

void genelf_writeXrel(FILE* stream, const genelf_rel* in, uint64_t count, int32_t elf_class)
{
    write_by_class(stream, in, count, elf_class, elf64_writerel, genelf_rel_to_elf, elf_writerel);
}

void elf_writerela(FILE* stream, const elf32_rela* in, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        genelf_write32(stream, in[i].r_offset);
        genelf_write32(stream, in[i].r_info);
        // The signed addend is written as its two's-complement bit pattern.
        genelf_write32(stream, static_cast<uint32_t>(in[i].r_addend));
    }
}

void elf64_writerela(FILE* stream, const elf64_rela* in, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        genelf_write64(stream, in[i].r_offset);
        genelf_write64(stream, in[i].r_info);
        // As in the 32-bit writer, the addend goes out as its unsigned bit pattern.
        genelf_write64(stream, static_cast<uint64_t>(in[i].r_addend));
    }
}

void genelf_writeXrela(FILE* stream, const genelf_rela* in, uint64_t count, int32_t elf_class)
{
    write_by_class(stream, in, count, elf_class, elf64_writerela, genelf_rela_to_elf, elf_writerela);
}

// ---------------------------------------------------------------------------
// Raw contents and sections

void genelf_write_words(FILE* stream, const uint32_t* words, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) genelf_write32(stream, words[i]);
}

bool genelf_write_bytes(FILE* stream, const void* bytes, uint64_t size)
{
    // Zero bytes succeed even with a null buffer.
    if (size == 0) return true;
    if (!bytes) return false;
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        // fwrite may write less than was asked; the loop resumes where it stopped, and a zero
        // return (error or end of stream) fails.
        size_t n = fwrite(p, 1, size, stream);
        if (n == 0) return false;
        p += n;
        size -= n;
    }
    return true;
}

bool elf_writesection(FILE* stream, elf32_secheader* sh, const void* contents, uint64_t* offset)
{
    // Example: offset 13 and addralign 8 pad 3 bytes, sh_offset becomes 16, and a 40-byte section
    // leaves the offset at 56.
    pad_to(stream, sh->sh_addralign, offset);
    // A 32-bit header cannot record an offset past UINT32_MAX, so the section is refused before
    // anything of it is stored or written.
    if (*offset > UINT32_MAX) {
        genelf_overflow();
        return false;
    }
    sh->sh_offset = static_cast<uint32_t>(*offset);
    // NOBITS sections take no file space, so the running offset does not move past them.
    if (sh->sh_type != GENELF_SHT_NOBITS) *offset += sh->sh_size;
    // An empty section gets offset 0 and writes nothing, although the padding before it has
    // already been written and counted.
    if (sh->sh_size == 0) {
        sh->sh_offset = 0;
        return true;
    }
    return write_contents<elf32_symbol, elf32_rel, elf32_rela>(stream, sh->sh_type, sh->sh_size,
                                                               sh->sh_entsize, contents, elf_writesymbol,
                                                               elf_writerel, elf_writerela);
}

bool elf64_writesection(FILE* stream, elf64_secheader* sh, const void* contents, uint64_t* offset)
{
    pad_to(stream, sh->sh_addralign, offset);
    // Unlike the 32-bit path, the offset is not range-checked.
    sh->sh_offset = *offset;
    if (sh->sh_type != GENELF_SHT_NOBITS) *offset += sh->sh_size;
    if (sh->sh_size == 0) {
        sh->sh_offset = 0;
        return true;
    }
    return write_contents<elf64_symbol, elf64_rel, elf64_rela>(stream, sh->sh_type, sh->sh_size,
                                                               sh->sh_entsize, contents, elf64_writesymbol,
                                                               elf64_writerel, elf64_writerela);
}

bool genelf_writeXsection(FILE* stream, genelf_secheader* sh, const void* contents, uint64_t* offset,
                          int32_t elf_class)
{
    if (!sh) return false;
    // The wide header is written directly, and its sh_offset is updated in place.
    if (elf_class == 64) return elf64_writesection(stream, sh, contents, offset);
    if (elf_class != 32) {
        genelf_bad_class();
        return false;
    }
    // The 32-bit write works on this narrowed copy; its offset is copied back into the wide header
    // at the end.
    elf32_secheader narrow;
    if (!genelf_secheader_to_elf(sh, &narrow)) return false;
    bool ok = false;
    if (sh->sh_type == GENELF_SHT_SYMTAB && sh->sh_size != 0) {
        // The X symbols narrow to 16-byte entries; an entry size of 0
        // counts no records, so nothing can be written.
        if (sh->sh_entsize == 0 || !contents) return false;
        uint64_t count = sh->sh_size / sh->sh_entsize;
        // The 32-bit sh_size must hold count * 16, so the count is capped at UINT32_MAX / 16 =
        // 268435455.
        if (count > UINT32_MAX / kElf32SymSize) {
            genelf_overflow();
            return false;
        }
        elf32_symbol* symbols = genelf_symbol_to_elf(static_cast<const genelf_symbol*>(contents), count);
        // A null result with a non-zero count means the conversion failed.
        if (!symbols && count != 0) return false;
        // Both headers are rewritten for 16-byte entries so the caller's header describes what is
        // on disk: size 240 with entsize 24 gives 10 symbols and a size of 160.
        sh->sh_entsize = kElf32SymSize;
        sh->sh_size = count * kElf32SymSize;
        narrow.sh_entsize = static_cast<uint32_t>(kElf32SymSize);
        narrow.sh_size = static_cast<uint32_t>(count * kElf32SymSize);
        ok = elf_writesection(stream, &narrow, symbols, offset);
        gen_free_hook(symbols);
    } else {
        ok = elf_writesection(stream, &narrow, contents, offset);
    }
    // Copied back on failure as well, so sh_offset reflects whatever elf_writesection last stored.
    sh->sh_offset = narrow.sh_offset;
    return ok;
}
