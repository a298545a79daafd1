/*
 * Builds ELF images byte by byte for the reader tests, and installs scoped replacements for the
 * library's process-wide hooks. ElfBuilder collects sections and program headers. build() then
 * appends a section-name table, lays out header space, program headers, aligned section contents
 * and the section-header table, and writes the header last, once every offset is known. It records
 * phoff, shoff, shstrndx and sectionOffsets so tests can overwrite single fields with patch().
 * Each hook guard saves the current hook in its constructor, installs its own, and puts the saved
 * one back in its destructor.
 */
#include "elf_builder.h"

#include <cstdio>

namespace elftest {

// Returns the offset where s starts. An empty string maps to 0, the NUL the table begins with, and
// adds nothing. On a fresh table add("main") returns 1 and add("value") then returns 6 (1 + 4 +
// NUL). Repeated strings are stored again, not shared.
uint32_t StrTab::add(const std::string& s)
{
    if (s.empty()) return 0;
    auto off = static_cast<uint32_t>(data_.size());
    data_ += s;
    data_ += '\0';
    return off;
}

ElfBuilder::ElfBuilder(int cls, bool bigEndian) : cls_(cls), big_(bigEndian)
{
    // Index 0 is the format's null entry; build() places no contents for it and writes offset and
    // alignment 0 in its header.
    sections_.push_back(Section{});  // the null section
    // Section defaults to type 1, so the null entry must have its type cleared here.
    sections_[0].type = 0;
}

// Because of the null entry, the first added section gets index 1; links between sections in the
// tests use these indices.
uint32_t ElfBuilder::addSection(const Section& s)
{
    sections_.push_back(s);
    return static_cast<uint32_t>(sections_.size() - 1);
}

// Emits the low width bytes of v, most significant first when big-endian; higher bits are dropped.
// Example: v = 0x0102, width 2 gives bytes 01 02 big-endian and 02 01 little-endian.
std::string ElfBuilder::enc(uint64_t v, int width) const
{
    std::string out(static_cast<size_t>(width), '\0');
    for (int i = 0; i < width; ++i) {
        int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
        out[static_cast<size_t>(i)] = static_cast<char>((v >> shift) & 0xFF);
    }
    return out;
}

void ElfBuilder::patch(std::string& img, uint64_t off, uint64_t v, int width) const
{
    // Replaces exactly width bytes at off, so a field inside the image is overwritten without
    // changing the image's length.
    img.replace(off, static_cast<size_t>(width), enc(v, width));
}

// Field order differs by class. ELF32 puts value and size before info, other and shndx
// (4+4+4+1+1+2 = 16 bytes). ELF64 puts them after, 8 bytes each (4+1+1+2+8+8 = 24 bytes).
std::string ElfBuilder::sym(uint32_t name, uint64_t value, uint64_t size, uint8_t info, uint8_t other,
                            uint16_t shndx) const
{
    if (cls_ == 32) return u32(name) + u32(value) + u32(size) + u8(info) + u8(other) + u16(shndx);
    return u32(name) + u8(info) + u8(other) + u16(shndx) + u64(value) + u64(size);
}

uint64_t ElfBuilder::sectionHeaderOffset(uint32_t index) const
{
    uint64_t rec = cls_ == 32 ? 40 : 64;
    // Uses shoff from the last build(), so it is meaningful only after build(). Example: ELF64
    // with shoff 0x200, index 3 gives 0x200 + 3*64 = 0x2C0.
    return shoff + index * (shentsize ? shentsize : rec);
}

std::string ElfBuilder::build()
{
    const uint64_t ehsize = cls_ == 32 ? 52 : 64;
    const uint64_t phrec = cls_ == 32 ? 32 : 56;
    const uint64_t shrec = cls_ == 32 ? 40 : 64;
    // A nonzero override is both the stride used in the image and the size stated in the header,
    // so a reader stepping by the header value lands on each record.
    const uint64_t phes = phentsize ? phentsize : phrec;
    const uint64_t shes = shentsize ? shentsize : shrec;

    // Works on a copy, so the name table appended below is not added to sections_ again on a
    // second build().
    std::vector<Section> secs = sections_;
    StrTab names;
    std::vector<uint32_t> nameOff;
    // The null section's empty name gets offset 0. Two sections with the same name get separate
    // entries.
    for (const auto& s : secs) nameOff.push_back(names.add(s.name));
    Section shstr;
    shstr.name = ".shstrtab";
    shstr.type = 3;
    // The table's own name is added before its contents are copied on the next line, so that name
    // is included in them.
    nameOff.push_back(names.add(shstr.name));
    shstr.data = names.data();
    secs.push_back(shstr);
    // The name table is always the last section.
    shstrndx = static_cast<uint32_t>(secs.size() - 1);

    // Header bytes are reserved as zeros and overwritten at the end, once phoff and shoff are
    // known.
    std::string img(ehsize, '\0');
    // With no program headers phoff is 0; otherwise they follow the header directly, at 52 or 64.
    phoff = phdrs_.empty() ? 0 : img.size();
    for (const auto& p : phdrs_) {
        std::string e;
        // vaddr is written twice; the second copy fills the physical-address slot, which
        // makeHImage later patches.
        if (cls_ == 32)
            e = u32(p.type) + u32(p.offset) + u32(p.vaddr) + u32(p.vaddr) + u32(p.filesz) + u32(p.memsz) +
                u32(p.flags) + u32(p.align);
        else
            e = u32(p.type) + u32(p.flags) + u64(p.offset) + u64(p.vaddr) + u64(p.vaddr) + u64(p.filesz) +
                u64(p.memsz) + u64(p.align);
        // Pads with 0xEE up to the chosen entry size; a smaller override truncates the record.
        e.resize(phes, '\xEE');
        img += e;
    }

    sectionOffsets.assign(secs.size(), 0);
    // Contents go in index order, each preceded by zeros up to its alignment (0 counts as 1).
    // NOBITS sections get an offset but add no bytes. Example in makeImage's ELF64 image: .text at
    // 0x40 ends at 0x80, .bss is placed at 0x80, and .data also starts at 0x80.
    for (size_t i = 1; i < secs.size(); ++i) {
        uint64_t align = secs[i].align ? secs[i].align : 1;
        while (img.size() % align) img += '\0';
        sectionOffsets[i] = img.size();
        if (secs[i].type != GENELF_SHT_NOBITS) img += secs[i].data;
    }
    while (img.size() % 8) img += '\0';
    shoff = img.size();
    for (size_t i = 0; i < secs.size(); ++i) {
        const Section& s = secs[i];
        // sh_size comes from nobitsSize for NOBITS sections and from the data length otherwise.
        uint64_t size = s.type == GENELF_SHT_NOBITS ? s.nobitsSize : s.data.size();
        uint64_t off = i == 0 ? 0 : sectionOffsets[i];
        std::string e = u32(nameOff[i]) + u32(s.type) + word(s.flags) + word(s.addr) + word(off) +
                        word(size) + u32(s.link) + u32(s.info) + word(i == 0 ? 0 : s.align) + word(s.entsize);
        e.resize(shes, '\xEE');
        img += e;
    }

    std::string h;
    // e_ident: magic, class byte (1 for ELF32, 2 for ELF64), data byte (2 big-endian, 1
    // little-endian) and version 1, zero-padded to 16 bytes.
    h += "\x7F"
         "ELF";
    h += static_cast<char>(cls_ == 32 ? 1 : 2);
    h += static_cast<char>(big_ ? 2 : 1);
    h += '\x01';
    h.resize(16, '\0');
    h += u16(type) + u16(machine) + u32(1) + word(entry) + word(phoff) + word(shoff) + u32(0);
    // Counts go through u16, so more than 0xFFFF entries would be written truncated.
    h += u16(ehsize) + u16(phes) + u16(phdrs_.size()) + u16(shes) + u16(secs.size()) + u16(shstrndx);
    img.replace(0, h.size(), h);
    return img;
}

FILE* memStream(const std::string& bytes)
{
    // Returns a rewound temporary file. Empty bytes give an empty stream; a short write closes the
    // file and returns null.
    FILE* f = tmpfile();
    if (!f) return nullptr;
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        fclose(f);
        return nullptr;
    }
    rewind(f);
    return f;
}

// ---------------------------------------------------------------------------
// Hook guards

namespace {

// Shared by every ExitRecorder. recordExit only appends and returns, so code after a fatal call
// keeps running.
std::vector<int32_t> g_exitCodes;
void recordExit(int32_t code)
{
    g_exitCodes.push_back(code);
}

uint64_t g_allocs = 0;
uint64_t g_frees = 0;
uint64_t g_largest = 0;
gen_alloc_fn g_innerAlloc = nullptr;
gen_free_fn g_innerFree = nullptr;
gen_realloc_fn g_innerRealloc = nullptr;

void* countAlloc(uint64_t count, uint64_t size)
{
    // Only successful allocations are counted, but largest tracks every request, including failed
    // ones.
    void* p = g_innerAlloc(count, size);
    if (p) ++g_allocs;
    if (count * size > g_largest) g_largest = count * size;
    return p;
}

void countFree(void* p)
{
    // Null frees are forwarded but not counted.
    if (p) ++g_frees;
    g_innerFree(p);
}

void* countRealloc(void* p, int64_t size)
{
    // Zero and negative sizes leave largest unchanged.
    if (size > 0 && static_cast<uint64_t>(size) > g_largest) g_largest = static_cast<uint64_t>(size);
    // The default resize allocates and frees through the other two hooks.
    return g_innerRealloc(p, size);
}

}  // namespace

ExitRecorder::ExitRecorder() : saved_(gen_exit_hook)
{
    // Codes are cleared both on construction and on destruction, so each recorder sees only its
    // own exits.
    g_exitCodes.clear();
    gen_exit_hook = recordExit;
}

ExitRecorder::~ExitRecorder()
{
    gen_exit_hook = saved_;
    g_exitCodes.clear();
}

const std::vector<int32_t>& ExitRecorder::codes() const
{
    return g_exitCodes;
}

void ExitRecorder::clear()
{
    g_exitCodes.clear();
}

ErrorFlag::ErrorFlag() : saved_(genelf_error_flag())
{
    // The previously registered flag pointer, possibly null, is kept in saved_ and restored by the
    // destructor.
    genelf_set_error_flag(&flag_);
}

ErrorFlag::~ErrorFlag()
{
    // The saved flag's value is read before re-registering and written back afterwards, so the
    // outer flag ends with the value it had just before this destructor ran.
    int32_t keep = saved_ ? *saved_ : 0;
    genelf_set_error_flag(saved_);
    if (saved_) *saved_ = keep;
}

AllocCounter::AllocCounter()
    : savedAlloc_(gen_alloc_hook), savedFree_(gen_free_hook), savedRealloc_(gen_realloc_hook)
{
    // Counters restart at zero per guard. The saved hooks must become the inner targets before the
    // hooks are replaced, or the counting hooks would call themselves.
    g_allocs = g_frees = g_largest = 0;
    g_innerAlloc = savedAlloc_;
    g_innerFree = savedFree_;
    g_innerRealloc = savedRealloc_;
    gen_alloc_hook = countAlloc;
    gen_free_hook = countFree;
    gen_realloc_hook = countRealloc;
}

AllocCounter::~AllocCounter()
{
    // Counters are not reset here, so values can still be read after the guard ends.
    gen_alloc_hook = savedAlloc_;
    gen_free_hook = savedFree_;
    gen_realloc_hook = savedRealloc_;
}

uint64_t AllocCounter::allocations() const
{
    return g_allocs;
}
uint64_t AllocCounter::frees() const
{
    return g_frees;
}
uint64_t AllocCounter::largest() const
{
    return g_largest;
}

}  // namespace elftest
