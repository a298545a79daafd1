// The ELF library's writers against its readers: an input that reads as a
// whole ELF image (header, program headers, every section's contents by its
// type) is written back with the writers into memory, laid out afresh, and
// read again; the second reading must give the same image. The writers lay
// the image out themselves, so offsets and the header's table positions and
// entry sizes are the writers' own (standard entry sizes; record sections
// hold whole records); sections of a type the writers have no contents rule
// for are carried as PROGBITS, and null sections are written as headers only.
// Images of more than 64 sections or program headers, or alignments above
// 4096, are skipped to keep each input fast.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exereader/genelf.h"
#include "shared/gen_alloc.h"
#include "shared/genout.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

// A broken promise names its line before the process ends.
void check(bool ok, int line)
{
    if (ok) return;
    fprintf(stderr, "genelf round trip: check at line %d failed\n", line);
    abort();
}
#define CHECK(condition) check((condition), __LINE__)

constexpr uint64_t kMaxTables = 64;
constexpr uint64_t kMaxAlign = 4096;
constexpr uint32_t kShtNull = 0;
constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtStrtab = 3;
constexpr uint32_t kShtRela = 4;
constexpr uint32_t kShtNote = 7;
constexpr uint32_t kShtRel = 9;
constexpr uint32_t kShtGroup = 17;

enum class Kind { None, Bytes, Symbols, Rel, Rela, Words };

Kind kindOf(uint32_t type)
{
    switch (type) {
        case kShtNull:
        case GENELF_SHT_NOBITS:
            return Kind::None;
        case GENELF_SHT_SYMTAB:
            return Kind::Symbols;
        case kShtRel:
            return Kind::Rel;
        case kShtRela:
            return Kind::Rela;
        case GENELF_SHT_SYMTAB_SHNDX:
            return Kind::Words;
        default:
            return Kind::Bytes;
    }
}

uint64_t recordSize(Kind kind, int32_t cls)
{
    switch (kind) {
        case Kind::Symbols:
            return cls == 32 ? 16 : 24;
        case Kind::Rel:
            return cls == 32 ? 8 : 16;
        case Kind::Rela:
            return cls == 32 ? 12 : 24;
        case Kind::Words:
            return 4;
        default:
            return 0;
    }
}

struct Section {
    genelf_secheader header;
    std::vector<uint8_t> bytes;
    std::vector<genelf_symbol> symbols;
    std::vector<genelf_rel> rels;
    std::vector<genelf_rela> relas;
    std::vector<uint32_t> words;
};

struct Image {
    int32_t cls = 0;
    uint32_t order = 0;
    genelf_header header;
    std::vector<genelf_progheader> programs;
    std::vector<Section> sections;
    std::vector<char> names;  // the section-name table and one NUL
};

template <class T>
bool take(T* records, uint64_t count, std::vector<T>* out)
{
    if (!records) return count == 0;
    out->assign(records, records + count);
    gen_free_hook(records);
    return true;
}

bool seekTo(FILE* stream, uint64_t offset, size_t size)
{
    return offset <= size && fseek(stream, static_cast<long>(offset), SEEK_SET) == 0;
}

bool readContents(FILE* stream, size_t size, int32_t cls, Section* s)
{
    const genelf_secheader& h = s->header;
    const Kind kind = kindOf(h.sh_type);
    if (kind == Kind::None || h.sh_size == 0) return true;
    if (h.sh_size > size || !seekTo(stream, h.sh_offset, size)) return false;
    if (kind == Kind::Bytes) {
        s->bytes.resize(h.sh_size);
        return genelf_read_bytes(stream, s->bytes.data(), h.sh_size) != nullptr;
    }
    // A symbol table without an entry size has records of the class's size.
    const uint64_t entsize =
        kind == Kind::Symbols && h.sh_entsize != 0 ? h.sh_entsize : recordSize(kind, cls);
    if (entsize == 0) return false;
    const uint64_t count = h.sh_size / entsize;
    switch (kind) {
        case Kind::Symbols:
            return take(genelf_readXsymbol(stream, nullptr, count, h.sh_offset, entsize, cls), count,
                        &s->symbols);
        case Kind::Rel:
            return take(genelf_readXrel(stream, nullptr, count, h.sh_offset, cls), count, &s->rels);
        case Kind::Rela:
            return take(genelf_readXrela(stream, nullptr, count, h.sh_offset, cls), count, &s->relas);
        default:
            return take(genelf_read_words(stream, nullptr, count), count, &s->words);
    }
}

// The whole image, or false when any part of it cannot be read.
bool readImage(FILE* stream, size_t size, Image* image)
{
    image->cls = elf_file_class(stream, 0, nullptr);
    if (image->cls != 32 && image->cls != 64) return false;
    if (!genelf_readXheader(stream, 0, &image->header, image->cls)) return false;
    image->order = genelf_byte_order();
    const genelf_header& hdr = image->header;
    if (hdr.e_phnum > kMaxTables || hdr.e_shnum > kMaxTables) return false;
    if (hdr.e_phnum > 0) {
        if (!take(genelf_readXprogheader(stream, nullptr, hdr.e_phnum, hdr.e_phoff, hdr.e_phentsize,
                                         image->cls),
                  hdr.e_phnum, &image->programs))
            return false;
    }
    if (!seekTo(stream, 0, size)) return false;
    genelf_secheader* headers = nullptr;
    char* names = nullptr;
    const uint32_t count = genelf_read_sections_and_names(stream, &headers, &names);
    if (count > 0) {
        const uint64_t namesSize = headers[hdr.e_shstrndx].sh_size;
        image->names.assign(names, names + namesSize + 1);
        for (uint32_t i = 0; i < count; ++i)
            image->sections.push_back(Section{headers[i], {}, {}, {}, {}, {}});
    }
    gen_free_hook(headers);
    gen_free_hook(names);
    // The name table is carried as the bytes of its section: one of another
    // kind would be laid out anew.
    if (!image->sections.empty() && kindOf(image->sections[hdr.e_shstrndx].header.sh_type) != Kind::Bytes)
        return false;
    for (Section& s : image->sections) {
        if (s.header.sh_addralign > kMaxAlign || !readContents(stream, size, image->cls, &s)) return false;
    }
    return true;
}

// Everything written to a memory stream by the writer, or false.
template <class Write>
bool writeToMemory(std::string* out, Write write)
{
    char* bytes = nullptr;
    size_t length = 0;
    FILE* stream = open_memstream(&bytes, &length);
    if (!stream) abort();
    const bool ok = write(stream);
    fclose(stream);
    out->assign(bytes, length);
    free(bytes);
    return ok;
}

// The image as the writers lay it out: header, program headers, the
// sections' contents in order, then the section headers. The body is
// written first, so that the header knows where the section headers went.
bool writeImage(Image* image, std::string* out)
{
    const int32_t cls = image->cls;
    genelf_header& hdr = image->header;
    hdr.e_ehsize = static_cast<uint16_t>(cls == 32 ? 52 : 64);
    hdr.e_phentsize = static_cast<uint16_t>(image->programs.empty() ? 0 : cls == 32 ? 32 : 56);
    hdr.e_phoff = image->programs.empty() ? 0 : hdr.e_ehsize;
    hdr.e_shentsize = static_cast<uint16_t>(cls == 32 ? 40 : 64);
    hdr.e_shnum = static_cast<uint32_t>(image->sections.size());
    hdr.e_shoff = 0;
    if (image->sections.empty()) hdr.e_shstrndx = 0;
    for (Section& s : image->sections) {
        genelf_secheader& h = s.header;
        const Kind kind = kindOf(h.sh_type);
        if (kind == Kind::Bytes && h.sh_type != kShtProgbits && h.sh_type != kShtStrtab &&
            h.sh_type != kShtNote && h.sh_type != kShtGroup)
            h.sh_type = kShtProgbits;
        const uint64_t record = recordSize(kind, cls);
        if (record != 0) {
            const uint64_t n = s.symbols.size() + s.rels.size() + s.relas.size() + s.words.size();
            h.sh_entsize = record;
            h.sh_size = n * record;
        }
    }

    std::string body;
    const bool bodyWritten = writeToMemory(&body, [&](FILE* stream) {
        uint64_t offset = hdr.e_ehsize;
        if (!image->programs.empty()) {
            genelf_writeXprogheader(stream, image->programs.data(), image->programs.size(), cls);
            offset += image->programs.size() * hdr.e_phentsize;
        }
        for (Section& s : image->sections) {
            if (s.header.sh_type == kShtNull) continue;
            const void* contents = nullptr;
            if (!s.bytes.empty()) contents = s.bytes.data();
            if (!s.symbols.empty()) contents = s.symbols.data();
            if (!s.words.empty()) contents = s.words.data();
            if (!s.rels.empty()) contents = s.rels.data();
            if (!s.relas.empty()) contents = s.relas.data();
            // Relocations go in records of the class; symbols as X symbols.
            void* narrow = nullptr;
            if (cls == 32 && !s.rels.empty())
                contents = narrow = genelf_rel_to_elf(s.rels.data(), s.rels.size());
            if (cls == 32 && !s.relas.empty())
                contents = narrow = genelf_rela_to_elf(s.relas.data(), s.relas.size());
            const bool ok = genelf_writeXsection(stream, &s.header, contents, &offset, cls);
            gen_free_hook(narrow);
            if (!ok) return false;
        }
        if (image->sections.empty()) return true;
        while (offset % 8 != 0) {
            putc(0, stream);
            ++offset;
        }
        hdr.e_shoff = offset;
        std::vector<genelf_secheader> headers;
        for (const Section& s : image->sections) headers.push_back(s.header);
        return genelf_writeXsecheader(stream, headers.data(), headers.size(), cls) == 1;
    });
    if (!bodyWritten) return false;
    genelf_secheader* section0 = image->sections.empty() ? nullptr : &image->sections[0].header;
    if (!writeToMemory(out, [&](FILE* stream) { return genelf_writeXheader(stream, &hdr, section0, cls); }))
        return false;
    out->append(body);
    return true;
}

bool sameHeader(const genelf_secheader& a, const genelf_secheader& b)
{
    return a.sh_name == b.sh_name && a.sh_type == b.sh_type && a.sh_flags == b.sh_flags &&
           a.sh_addr == b.sh_addr && a.sh_offset == b.sh_offset && a.sh_size == b.sh_size &&
           a.sh_link == b.sh_link && a.sh_info == b.sh_info && a.sh_addralign == b.sh_addralign &&
           a.sh_entsize == b.sh_entsize;
}

bool sameSymbol(const genelf_symbol& a, const genelf_symbol& b)
{
    return a.st_name == b.st_name && a.st_info == b.st_info && a.st_other == b.st_other &&
           a.st_shndx == b.st_shndx && a.st_value == b.st_value && a.st_size == b.st_size;
}

template <class T, class Same>
bool sameRecords(const std::vector<T>& a, const std::vector<T>& b, Same same)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
    return true;
}

void compare(const Image& a, const Image& b)
{
    CHECK(a.cls == b.cls && a.order == b.order);
    const genelf_header& x = a.header;
    const genelf_header& y = b.header;
    CHECK(memcmp(x.e_ident, y.e_ident, sizeof x.e_ident) == 0);
    CHECK(x.e_type == y.e_type && x.e_machine == y.e_machine && x.e_version == y.e_version &&
          x.e_entry == y.e_entry && x.e_flags == y.e_flags && x.e_phnum == y.e_phnum &&
          x.e_shnum == y.e_shnum && x.e_shstrndx == y.e_shstrndx && x.e_shoff == y.e_shoff &&
          x.e_phoff == y.e_phoff);
    CHECK(sameRecords(a.programs, b.programs, [](const genelf_progheader& p, const genelf_progheader& q) {
        return p.p_type == q.p_type && p.p_flags == q.p_flags && p.p_offset == q.p_offset &&
               p.p_vaddr == q.p_vaddr && p.p_paddr == q.p_paddr && p.p_filesz == q.p_filesz &&
               p.p_memsz == q.p_memsz && p.p_align == q.p_align;
    }));
    CHECK(a.names == b.names);
    CHECK(a.sections.size() == b.sections.size());
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const Section& s = a.sections[i];
        const Section& t = b.sections[i];
        CHECK(sameHeader(s.header, t.header));
        CHECK(s.bytes == t.bytes && s.words == t.words);
        CHECK(sameRecords(s.symbols, t.symbols, sameSymbol));
        CHECK(sameRecords(s.rels, t.rels, [](const genelf_rel& p, const genelf_rel& q) {
            return p.r_offset == q.r_offset && p.r_info == q.r_info;
        }));
        CHECK(sameRecords(s.relas, t.relas, [](const genelf_rela& p, const genelf_rela& q) {
            return p.r_offset == q.r_offset && p.r_info == q.r_info && p.r_addend == q.r_addend;
        }));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    static int32_t error = 0;
    genelf_set_error_flag(&error);
    error = 0;
    if (size == 0) return 0;

    Image first;
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!in) abort();
    const bool read = readImage(in, size, &first);
    fclose(in);
    if (!read || error != 0) return 0;

    std::string bytes;
    const bool written = writeImage(&first, &bytes);
    // What was read in full must write: every value came from a file of the
    // same class.
    CHECK(written && error == 0);

    Image second;
    FILE* back = fmemopen(bytes.data(), bytes.size(), "rb");
    if (!back) abort();
    CHECK(readImage(back, bytes.size(), &second) && error == 0);
    fclose(back);
    compare(first, second);
    return 0;
}
