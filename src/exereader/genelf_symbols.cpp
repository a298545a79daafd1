// Symbol tables of either class with their extended section indices, the
// global-name listing with its filters, and the relocation, dynamic and
// five-field record readers.
#include <cstring>

#include "exereader/genelf.h"
#include "exereader/genelf_internal.h"
#include "exereader/genelf_widening.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"

using namespace genelf_detail;

namespace {

// On-file size of an ELF32 symbol: name 4, value 4, size 4, info 1, other 1 and section index 2
// bytes, the order elf_readsymbol_fields reads them in.
constexpr uint64_t kElf32SymSize = 16;
// On-file size of an ELF64 symbol: name 4, info 1, other 1, section index 2, value 8 and size 8
// bytes.
constexpr uint64_t kElf64SymSize = 24;

// At end of file this yields 0xFF rather than failing, so a truncated symbol gets 0xFF info and
// other bytes and the caller sees no error from this byte.
uint8_t read8(FILE* stream)
{
    int c = getc(stream);
    return c == EOF ? 0xFF : static_cast<uint8_t>(c);
}

// Frees only a block this file allocated; a buffer the caller passed in stays the caller's, even
// when it is left partly filled.
void free_if_owned(void* block, bool owned)
{
    if (owned) gen_free_hook(block);
}

// An empty prefix matches any text; text must be NUL-terminated, since strncmp stops at its end.
bool starts_with(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Reads size bytes at offset into a new block with one NUL beyond them;
// null when they cannot be read (an error) or size is 0.
char* read_table(FILE* stream, uint64_t offset, uint64_t size, const char* what)
{
    // A zero size returns null with no error, so callers treat an empty table like a missing one.
    if (size == 0) return nullptr;
    // The whole table is checked as one record of size bytes before seeking; the seek passes no
    // name.
    if (!genelf_check_extent(stream, offset, 1, size, what) || !seek(stream, offset, nullptr)) return nullptr;
    char* table = static_cast<char*>(genelf_alloc(size + 1));
    // On a short read the block is freed and table set to null, so null is what the caller gets
    // back.
    if (!genelf_read_bytes(stream, table, size)) gen_free_and_null(&table);
    return table;
}

// Index of the first section with this name, or -1.
int64_t find_named(const genelf_secheader* secs, uint32_t count, const char* names, uint64_t names_size,
                   const char* name)
{
    // A linear scan, so when names repeat, the lowest index wins.
    for (uint32_t i = 0; i < count; ++i)
        if (strcmp(genelf_name_at(names, names_size, secs[i].sh_name), name) == 0) return i;
    return -1;
}

// What the symbol-table readers share: the header, the section headers and
// the section-name table of the image at the stream's position.
struct Image {
    // File offset where the image begins; every section offset is added to it through add_offset,
    // which lets images sit inside a larger file.
    uint64_t start = 0;
    // Stays -1 until load runs; after that it decides the layout of every read.
    int32_t cls = -1;
    // Owned here: hdr is released with delete, while secs and names are released with
    // gen_free_hook in the destructor.
    genelf_header* hdr = nullptr;
    genelf_secheader* secs = nullptr;
    char* names = nullptr;
    uint64_t names_size = 0;

    Image() = default;
    // Copying is forbidden because two copies would free the same blocks twice.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image()
    {
        gen_free_hook(names);
        gen_free_hook(secs);
        delete hdr;
    }

    // quiet_names: a missing or empty name table gives false without an
    // error; otherwise an empty one is an error.
    bool load(FILE* stream, bool quiet_names)
    {
        // The start is the stream's current position, so the caller must place the stream at the
        // image before calling.
        int64_t pos = gen_ftell64(stream);
        if (pos < 0) return false;
        start = static_cast<uint64_t>(pos);
        cls = elf_file_class(stream, start, nullptr);
        hdr = genelf_readXheader(stream, start, nullptr, cls);
        if (!hdr) return false;
        uint64_t offset = 0;
        // An image with no section headers has no symbol table; this gives false without an error
        // of its own.
        if (hdr->e_shnum == 0 || !add_offset(start, hdr->e_shoff, &offset)) return false;
        // The section header table lies at start + e_shoff, with e_shnum entries of e_shentsize
        // bytes each.
        secs = genelf_readXsecheader(stream, nullptr, hdr->e_shnum, offset, hdr->e_shentsize, cls);
        if (!secs) return false;
        // The section-name table index must name a real section; quiet_names only silences the
        // message, and the result is false either way.
        if (hdr->e_shstrndx >= hdr->e_shnum) {
            if (!quiet_names)
                genelf_error("ELF section string table index %u is out of range", hdr->e_shstrndx);
            return false;
        }
        const genelf_secheader& table = secs[hdr->e_shstrndx];
        if (table.sh_size == 0) {
            if (!quiet_names) genelf_error("ELF section string table is empty");
            return false;
        }
        if (!add_offset(start, table.sh_offset, &offset)) return false;
        // read_table gives null for an unreadable table; an empty table was already rejected
        // above.
        names = read_table(stream, offset, table.sh_size, "section names");
        // names_size stays 0 when no table was read, so lookups bounded by it find nothing.
        names_size = names ? table.sh_size : 0;
        return names != nullptr;
    }

    // The string table linked to section index, or null; its size to *size.
    char* linked_strings(FILE* stream, uint32_t index, uint64_t* size) const
    {
        *size = 0;
        // The string table is the section named by sh_link; index itself must be below e_shnum,
        // which the callers ensure.
        uint32_t link = secs[index].sh_link;
        // A link past the section count gives null without an error.
        if (link >= hdr->e_shnum) return nullptr;
        uint64_t offset = 0;
        if (!add_offset(start, secs[link].sh_offset, &offset)) return nullptr;
        char* strings = read_table(stream, offset, secs[link].sh_size, "string table");
        // *size is set only on success, so a null return always comes with size 0.
        if (strings) *size = secs[link].sh_size;
        return strings;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Section index mapping

uint32_t genelf_shndx_to_wide(uint32_t shndx)
{
    // Only 16-bit values are valid; reserved values map to the top of the 32-bit range, for
    // example 0xFFF1 - 0x10000 wraps to 0xFFFFFFF1.
    if (shndx >= 0x10000) {
        fatal("Invalid section");
        return 0;
    }
    if (shndx < GENELF_SHN_LORESERVE) return shndx;
    return shndx - 0x10000u;
}

uint32_t genelf_shndx_from_wide(uint32_t wide)
{
    // The inverse of genelf_shndx_to_wide: 0xFFFFFFF1 - 0xFFFF0000 gives 0xFFF1; every other value
    // comes back unchanged, which lets callers spot an ordinary index because it maps to itself.
    if (wide >= 0xFFFF0000u) return wide - 0xFFFF0000u;
    return wide;
}

// ---------------------------------------------------------------------------
// Symbols

void elf_readsymbol_fields(FILE* stream, elf32_symbol* sym, uint64_t entsize)
{
    sym->st_name = genelf_read32(stream);
    sym->st_value = genelf_read32(stream);
    sym->st_size = genelf_read32(stream);
    sym->st_info = read8(stream);
    sym->st_other = read8(stream);
    sym->st_shndx = genelf_read16(stream);
    // Bytes of a larger entry beyond the fields are skipped so the next read starts at the next
    // entry; callers reject an entsize smaller than the record.
    if (entsize > kElf32SymSize) skip(stream, entsize - kElf32SymSize);
}

void elf64_readsymbol_fields(FILE* stream, elf64_symbol* sym, uint64_t entsize)
{
    // The ELF64 order differs from ELF32: info, other and index come before value and size.
    sym->st_name = genelf_read32(stream);
    sym->st_info = read8(stream);
    sym->st_other = read8(stream);
    sym->st_shndx = genelf_read16(stream);
    sym->st_value = genelf_read64(stream);
    sym->st_size = genelf_read64(stream);
    if (entsize > kElf64SymSize) skip(stream, entsize - kElf64SymSize);
}

namespace {

// Shared body of both symbol readers: ReadFields gives the class layout, record its on-file size,
// and xindex_message the error used when a symbol needs an extended index.
template <class Sym, void (*ReadFields)(FILE*, Sym*, uint64_t)>
Sym* read_symbols(FILE* stream, Sym* buf, uint64_t count, uint64_t offset, uint64_t entsize, uint64_t record,
                  const char* xindex_message)
{
    // An entsize of 0 means packed records of the class's own size.
    if (entsize == 0) entsize = record;
    // A count of 0 returns the caller's buffer (possibly null) without reading; an entsize below
    // the record size gives null without an error.
    if (entsize < record || count == 0) return count == 0 ? buf : nullptr;
    if (!genelf_check_extent(stream, offset, count, entsize, "symbol table")) return nullptr;
    // GENELF_NO_OFFSET reads from wherever the stream already stands.
    if (offset != GENELF_NO_OFFSET && !seek(stream, offset, nullptr)) return nullptr;
    bool owned = buf == nullptr;
    if (owned) buf = static_cast<Sym*>(alloc_array(count, sizeof(Sym)));
    for (uint64_t i = 0; i < count; ++i) {
        ReadFields(stream, &buf[i], entsize);
        // This reader has no SYMTAB_SHNDX words, so an escaped index cannot be resolved and the
        // whole read fails.
        if (buf[i].st_shndx == GENELF_SHN_XINDEX) {
            fatal(xindex_message);
            free_if_owned(buf, owned);
            return nullptr;
        }
    }
    return buf;
}

}  // namespace

elf32_symbol* elf_readsymbol(FILE* stream, elf32_symbol* buf, uint64_t count, uint64_t offset,
                             uint64_t entsize)
{
    return read_symbols<elf32_symbol, elf_readsymbol_fields>(
        stream, buf, count, offset, entsize, kElf32SymSize,
        "elf_readsymbol: symbol requires SYMTAB_SHNDX section");
}

elf64_symbol* elf64_readsymbol(FILE* stream, elf64_symbol* buf, uint64_t count, uint64_t offset,
                               uint64_t entsize)
{
    return read_symbols<elf64_symbol, elf64_readsymbol_fields>(
        stream, buf, count, offset, entsize, kElf64SymSize,
        "elf64_readsymbol: symbol requires SYMTAB_SHNDX section");
}

genelf_symbol* elf_symbol_to_X(genelf_symbol* buf, const elf32_symbol* in, uint64_t count)
{
    // A null buf is replaced by a new array of count records, which the caller then owns.
    if (!buf) buf = static_cast<genelf_symbol*>(alloc_array(count, sizeof(genelf_symbol)));
    kSymbolFields.widen(buf, in, count);
    return buf;
}

elf32_symbol* genelf_symbol_to_elf(const genelf_symbol* in, uint64_t count)
{
    // The output is always a new array that the caller must free.
    auto* out = static_cast<elf32_symbol*>(alloc_array(count, sizeof(elf32_symbol)));
    // Values and sizes are cut to 32 bits as they are.
    for (uint64_t i = 0; i < count; ++i) kSymbolFields.narrow(out[i], in[i]);
    return out;
}

genelf_symbol* genelf_readXsymbol(FILE* stream, genelf_symbol* buf, uint64_t count, uint64_t offset,
                                  uint64_t entsize, int32_t elf_class)
{
    // Class 64 reads straight into buf with no widening step.
    if (elf_class == 64) return elf64_readsymbol(stream, buf, count, offset, entsize);
    // Any class other than 32 or 64 gives null without a message.
    if (elf_class != 32) return nullptr;
    // The 32-bit path cannot carry an entry size above 32 bits, so it is reported as overflow.
    if (entsize > UINT32_MAX) {
        genelf_overflow();
        return nullptr;
    }
    elf32_symbol* tmp = elf_readsymbol(stream, nullptr, count, offset, entsize);
    // With a count of 0 the ELF32 reader returns null, and that case passes buf back unchanged
    // instead of failing.
    if (!tmp) return count == 0 ? buf : nullptr;
    buf = elf_symbol_to_X(buf, tmp, count);
    // The ELF32 copy is only a staging array and is freed once its fields are widened into buf.
    gen_free_hook(tmp);
    return buf;
}

namespace {

// One symbol of the class (32 or 64) at the stream's position, entsize bytes
// long, widened into out; true when its index is SHN_XINDEX, which the
// caller resolves from the SYMTAB_SHNDX word.
bool read_wide_symbol(FILE* stream, uint64_t entsize, int32_t elf_class, genelf_wide_symbol& out)
{
    if (elf_class == 32) {
        elf32_symbol s;
        elf_readsymbol_fields(stream, &s, entsize);
        kWideSymbolFields<elf32_symbol>.widen(out, s);
        // The raw 16-bit index is tested, before any mapping the widening applied.
        return s.st_shndx == GENELF_SHN_XINDEX;
    }
    elf64_symbol s;
    elf64_readsymbol_fields(stream, &s, entsize);
    kWideSymbolFields<elf64_symbol>.widen(out, s);
    return s.st_shndx == GENELF_SHN_XINDEX;
}

}  // namespace

genelf_wide_symbol* genelf_readXsymbol_wide(FILE* stream, genelf_wide_symbol* rec, uint64_t entsize,
                                            int32_t elf_class, uint32_t ext_index)
{
    // Only classes 32 and 64 exist; any other class is an error through genelf_bad_class.
    if (elf_class != 32 && elf_class != 64) {
        genelf_bad_class();
        return nullptr;
    }
    bool owned = rec == nullptr;
    // A record made here comes from new and is released with delete on failure, so the caller must
    // delete it too.
    if (owned) rec = new genelf_wide_symbol;
    if (entsize == 0) entsize = elf_class == 32 ? kElf32SymSize : kElf64SymSize;
    if (read_wide_symbol(stream, entsize, elf_class, *rec)) {
        // An ext_index below GENELF_SHN_LORESERVE, including the 0 that elf_read_symbol_names
        // passes when it has no word, counts as no mapping.
        if (ext_index < GENELF_SHN_LORESERVE) {
            fatal("symbol requires SYMTAB_SHNDX mapping");
            if (owned) delete rec;
            return nullptr;
        }
        // For an escaped symbol the supplied word replaces the section index.
        rec->st_shndx = ext_index;
    }
    return rec;
}

uint32_t* genelf_read_symtab_shndx(const char* name, FILE* stream, uint64_t image_offset,
                                   const genelf_header* hdr, const genelf_secheader* sections,
                                   uint32_t symtab_index, uint64_t* count)
{
    // *count is cleared first, so every early return leaves it at 0.
    if (count) *count = 0;
    if (!hdr || !sections) return nullptr;
    const genelf_secheader* found = nullptr;
    // The first SYMTAB_SHNDX section whose sh_link names this symbol table is used.
    for (uint32_t i = 0; i < hdr->e_shnum && !found; ++i)
        if (sections[i].sh_type == GENELF_SHT_SYMTAB_SHNDX && sections[i].sh_link == symtab_index)
            found = &sections[i];
    if (!found) return nullptr;
    // The section holds 4-byte words and any remainder is ignored; for example an sh_size of 10
    // gives 2 words.
    uint64_t words = found->sh_size / 4;
    if (words == 0) return nullptr;
    uint64_t offset = 0;
    if (!add_offset(image_offset, found->sh_offset, &offset) ||
        !genelf_check_extent(stream, offset, words, 4, "SYMTAB_SHNDX section"))
        return nullptr;
    // The position is saved and restored after the read, because genelf_readXsymbols_wide calls
    // this in the middle of reading its symbols.
    int64_t pos = gen_ftell64(stream);
    if (pos < 0 || !seek(stream, offset, name)) return nullptr;
    auto* out = static_cast<uint32_t*>(alloc_array(words, sizeof(uint32_t)));
    for (uint64_t i = 0; i < words; ++i) out[i] = genelf_read32(stream);
    (void)gen_safe_fseek64(name, stream, pos, SEEK_SET);
    if (count) *count = words;
    return out;
}

genelf_wide_symbol* genelf_readXsymbols_wide(const char* name, FILE* stream, uint64_t image_offset,
                                             genelf_wide_symbol* buf, const genelf_header* hdr,
                                             const genelf_secheader* sections, uint32_t symtab_index,
                                             int32_t elf_class, uint64_t* count)
{
    if (count) *count = 0;
    // symtab_index must be a real section, or nothing is read.
    if (!hdr || !sections || symtab_index >= hdr->e_shnum) return nullptr;
    if (elf_class != 32 && elf_class != 64) {
        genelf_bad_class();
        return nullptr;
    }
    uint64_t record = elf_class == 32 ? kElf32SymSize : kElf64SymSize;
    const genelf_secheader& sec = sections[symtab_index];
    uint64_t entsize = sec.sh_entsize != 0 ? sec.sh_entsize : record;
    // An entry smaller than a symbol cannot hold one: no table, as with the
    // other record readers.
    if (entsize < record) return nullptr;
    // Trailing bytes short of a whole entry are ignored.
    uint64_t n = sec.sh_size / entsize;
    // An empty table gives buf back, and count stays 0.
    if (n == 0) return buf;
    uint64_t offset = 0;
    if (!add_offset(image_offset, sec.sh_offset, &offset) ||
        !genelf_check_extent(stream, offset, n, entsize, "symbol table"))
        return nullptr;
    if (!seek(stream, offset, name)) return nullptr;
    bool owned = buf == nullptr;
    if (owned) buf = static_cast<genelf_wide_symbol*>(alloc_array(n, sizeof(genelf_wide_symbol)));
    uint32_t* words = nullptr;
    uint64_t nwords = 0;
    // The words are loaded at most once, and only when some symbol needs them; a failed load is
    // not retried, so the next escaped symbol fails below.
    bool fetched = false;
    for (uint64_t i = 0; i < n; ++i) {
        if (read_wide_symbol(stream, entsize, elf_class, buf[i])) {
            if (!fetched) {
                words = genelf_read_symtab_shndx(name, stream, image_offset, hdr, sections, symtab_index,
                                                 &nwords);
                fetched = true;
            }
            // The word table must reach symbol i, since word i belongs to symbol i.
            if (!words || i >= nwords) {
                fatal("symbol requires SYMTAB_SHNDX mapping");
                gen_free_hook(words);
                free_if_owned(buf, owned);
                return nullptr;
            }
            buf[i].st_shndx = words[i];
        }
    }
    gen_free_hook(words);
    if (count) *count = n;
    return buf;
}

uint64_t genelf_read_symbol_table(FILE* stream, genelf_symbol** symbols, char** strings)
{
    // Null arguments return 0 before the outputs are cleared.
    if (!stream || !symbols || !strings) return 0;
    *symbols = nullptr;
    *strings = nullptr;
    Image img;
    if (!img.load(stream, false)) return 0;
    uint64_t def = img.cls == 32 ? kElf32SymSize : kElf64SymSize;
    // .symtab is preferred, and .dynsym is used only when no .symtab exists.
    int64_t idx = find_named(img.secs, img.hdr->e_shnum, img.names, img.names_size, ".symtab");
    if (idx < 0) idx = find_named(img.secs, img.hdr->e_shnum, img.names, img.names_size, ".dynsym");
    if (idx < 0) return 0;
    const genelf_secheader& sec = img.secs[idx];
    uint64_t entsize = def;
    if (sec.sh_entsize != 0) {
        // An entry smaller than a symbol gives 0; an entsize of 0 falls back to the class size.
        if (sec.sh_entsize < def) return 0;
        entsize = sec.sh_entsize;
    }
    uint64_t count = sec.sh_size / entsize;
    uint64_t pos = 0;
    if (!add_offset(img.start, sec.sh_offset, &pos)) return 0;
    genelf_symbol* syms = nullptr;
    if (img.cls == 32) {
        // For class 32 an offset above 32 bits is an overflow unless its low word is all ones, as
        // is an entry size above 32 bits.
        if (((pos & UINT32_MAX) != UINT32_MAX && pos > UINT32_MAX) || entsize > UINT32_MAX) {
            genelf_overflow();
            return 0;
        }
        elf32_symbol* tmp = elf_readsymbol(stream, nullptr, count, pos, entsize);
        if (tmp) {
            syms = elf_symbol_to_X(nullptr, tmp, count);
            gen_free_hook(tmp);
        }
    } else {
        syms = elf64_readsymbol(stream, nullptr, count, pos, entsize);
    }
    uint64_t strings_size = 0;
    // The linked string table is read only after the symbols succeed.
    char* strs = syms ? img.linked_strings(stream, static_cast<uint32_t>(idx), &strings_size) : nullptr;
    // Symbols and strings come back together or not at all; a lone half is freed.
    if (!syms || !strs) {
        gen_free_hook(syms);
        gen_free_hook(strs);
        return 0;
    }
    *symbols = syms;
    *strings = strs;
    // An empty table also yields 0, because the reader returns null for a count of 0.
    return count;
}

uint64_t elf_read_symbol_and_string_table(FILE* stream, elf32_symbol** symbols, char** strings)
{
    genelf_symbol* wide = nullptr;
    char* strs = nullptr;
    uint64_t count = genelf_read_symbol_table(stream, &wide, &strs);
    *symbols = nullptr;
    *strings = nullptr;
    // A result of 0 covers every failure of genelf_read_symbol_table, and the outputs are already
    // null.
    if (count == 0) return 0;
    if (!wide || !strs) {
        fatal("elf_read_symbol_and_string_table");
        gen_free_hook(wide);
        gen_free_hook(strs);
        return 0;
    }
    for (uint64_t i = 0; i < count; ++i) {
        // One value or size above 32 bits fails the whole read, so the 32-bit cut in
        // genelf_symbol_to_elf never loses bits on this path.
        if (wide[i].st_value > UINT32_MAX || wide[i].st_size > UINT32_MAX) {
            genelf_overflow();
            gen_free_hook(wide);
            gen_free_hook(strs);
            return 0;
        }
    }
    *symbols = genelf_symbol_to_elf(wide, count);
    // Only the wide copy is freed; the string table passes to the caller.
    gen_free_hook(wide);
    *strings = strs;
    return count;
}

// ---------------------------------------------------------------------------
// Global-name listing

bool genelf_is_temporary_label(const char* name)
{
    // A name matches when it starts with one of these prefixes, or has one after a single leading
    // '_' or '.'; for example ".__LSG_1" and "___T_x" both match.
    static const char* const kPrefixes[] = {"__TID_", "__T_", "__LSG_", "__SDG_"};
    if (!name) return false;
    for (const char* p : kPrefixes)
        if (starts_with(name, p)) return true;
    // The length test guarantees a character after the first before name + 1 is compared.
    if (strlen(name) >= 2 && (name[0] == '_' || name[0] == '.')) {
        for (const char* p : kPrefixes)
            if (starts_with(name + 1, p)) return true;
    }
    return false;
}

bool genelf_is_linkonce_section(const char* section_name)
{
    return section_name && starts_with(section_name, ".kvt.linkonce.");
}

bool genelf_is_caller_or_callee(const char* name)
{
    // "__" is required first, so name[2] exists, even if it is the terminator; a third '_' shifts
    // the test by one, so both "__caller.f" and "___callee.g" match.
    if (!name || !starts_with(name, "__")) return false;
    const char* at = name[2] == '_' ? name + 1 : name;
    return starts_with(at, "__caller.") || starts_with(at, "__callee.");
}

bool genelf_is_lxtda(const char* name)
{
    return name && starts_with(name, "..lxtda");
}

namespace {

// Generated local names that the listing leaves out.
bool is_skipped_dot_name(const char* name)
{
    // These are prefixes after "..", so "..lin" also drops names such as "..line7".
    static const char* const kSkipped[] = {"bof", "eof", "bdt", "edt", "kv.f", "lin"};
    if (!starts_with(name, "..")) return false;
    for (const char* s : kSkipped)
        if (starts_with(name + 2, s)) return true;
    return false;
}

}  // namespace

uint64_t elf_read_symbol_names(FILE* stream, uint64_t** name_offsets, char** names, uint64_t* names_size,
                               uint32_t flags, uint8_t** flag_bytes)
{
    // names and names_size must be given together or both omitted.
    if (!stream || !name_offsets || (names == nullptr) != (names_size == nullptr)) {
        fatal("invalid invocation of elf_read_symbol_names()");
        return 0;
    }
    *name_offsets = nullptr;
    if (names) *names = nullptr;
    if (names_size) *names_size = 0;
    if (flag_bytes) *flag_bytes = nullptr;

    Image img;
    // Quiet loading: an image without usable section names yields 0 with no message.
    if (!img.load(stream, true)) return 0;
    uint64_t def = img.cls == 32 ? kElf32SymSize : kElf64SymSize;
    int64_t idx = find_named(img.secs, img.hdr->e_shnum, img.names, img.names_size, ".symtab");
    // Only .symtab is listed here; unlike genelf_read_symbol_table there is no fallback to
    // .dynsym.
    if (idx < 0) return 0;
    const genelf_secheader& sec = img.secs[idx];
    uint64_t strings_size = 0;
    char* strings = img.linked_strings(stream, static_cast<uint32_t>(idx), &strings_size);
    // Without the linked string table no name can be listed, so the result is 0.
    if (!strings) return 0;
    // sh_entsize is not defaulted here: a value of 0 fails the size check below.
    uint64_t entsize = sec.sh_entsize;
    uint64_t offset = 0;
    if (entsize < def || !add_offset(img.start, sec.sh_offset, &offset)) {
        gen_free_hook(strings);
        return 0;
    }
    uint64_t nwords = 0;
    // The words may be null; only a symbol with an escaped index then needs them, and it fails the
    // read.
    uint32_t* words = genelf_read_symtab_shndx(nullptr, stream, img.start, img.hdr, img.secs,
                                               static_cast<uint32_t>(idx), &nwords);
    uint64_t count = sec.sh_size / entsize;
    if (count == 0 || !genelf_check_extent(stream, offset, count, entsize, "symbol table") ||
        !seek(stream, offset, nullptr)) {
        gen_free_hook(words);
        gen_free_hook(strings);
        return 0;
    }
    // Both arrays are sized for the worst case in which every symbol is kept; only the first kept
    // entries are used.
    auto* kept_names = static_cast<uint32_t*>(alloc_array(count, sizeof(uint32_t)));
    auto* kept_flags = static_cast<uint8_t*>(alloc_array(count, 1));
    uint64_t kept = 0;
    bool failed = false;
    for (uint64_t i = 0; i < count && !failed; ++i) {
        // A symbol takes the word at its own index, or 0 when there is none.
        uint32_t ext = words && i < nwords ? words[i] : 0;
        genelf_wide_symbol sym;
        // One unreadable symbol discards the whole listing.
        if (!genelf_readXsymbol_wide(stream, &sym, entsize, img.cls, ext)) {
            failed = true;
            break;
        }
        // The binding is the high nibble of st_info; only global (1) and weak (2) symbols defined
        // in a section (index not 0) are kept.
        uint32_t binding = sym.st_info >> 4;
        if ((binding != 1 && binding != 2) || sym.st_shndx == 0) continue;
        if (sym.st_name >= strings_size) continue;  // a name outside the table: none
        const char* name = strings + sym.st_name;
        if (is_skipped_dot_name(name)) continue;
        const char* section_name = nullptr;
        // A section name is found only for an ordinary index in range whose name offset lies
        // inside the name table; otherwise it stays null and the link-once test is false.
        if (genelf_shndx_from_wide(sym.st_shndx) == sym.st_shndx && sym.st_shndx < img.hdr->e_shnum &&
            img.secs[sym.st_shndx].sh_name < img.names_size)
            section_name = img.names + img.secs[sym.st_shndx].sh_name;
        uint8_t fb = 0;
        // Each flags bit enables one test, and a match sets the same bit in the symbol's flag
        // byte.
        if ((flags & 1) && genelf_is_temporary_label(name)) fb |= 1;
        if ((flags & 2) && genelf_is_linkonce_section(section_name)) fb |= 2;
        if ((flags & 4) && genelf_is_caller_or_callee(name)) fb |= 4;
        if ((flags & 8) && genelf_is_lxtda(name)) fb |= 8;
        // The offset into the string table is kept, not a pointer, because the string table is
        // freed before returning.
        kept_names[kept] = sym.st_name;
        kept_flags[kept] = fb;
        ++kept;
    }
    // After a failure nothing is returned and every output stays null or 0.
    if (failed) kept = 0;
    // Without names only the count is returned, and name_offsets and flag_bytes stay null.
    if (kept != 0 && names) {
        // The kept names are packed back to back with their terminators; for example "a" and "bc"
        // get offsets 0 and 2, with a total of 5.
        auto* offsets = static_cast<uint64_t*>(alloc_array(kept, sizeof(uint64_t)));
        uint64_t total = 0;
        for (uint64_t k = 0; k < kept; ++k) {
            offsets[k] = total;
            total += strlen(strings + kept_names[k]) + 1;
        }
        char* block = static_cast<char*>(genelf_alloc(total));
        for (uint64_t k = 0; k < kept; ++k) {
            const char* name = strings + kept_names[k];
            memcpy(block + offsets[k], name, strlen(name) + 1);
        }
        // The flag bytes are copied at the kept length, one per listed name.
        if (flag_bytes) *flag_bytes = static_cast<uint8_t*>(gen_memdup(kept_flags, kept));
        *name_offsets = offsets;
        *names = block;
        *names_size = total;
    }
    gen_free_hook(kept_names);
    gen_free_hook(kept_flags);
    gen_free_hook(words);
    gen_free_hook(strings);
    return kept;
}

genelf_symbol* genelf_Xsymbol_from_wide(genelf_symbol* buf, const genelf_wide_symbol* in, uint64_t count,
                                        uint32_t* ext_words)
{
    bool owned = buf == nullptr;
    if (owned) buf = static_cast<genelf_symbol*>(alloc_array(count, sizeof(genelf_symbol)));
    for (uint64_t i = 0; i < count; ++i) {
        // An index with no 16-bit form of its own goes into the word.
        bool escaped = !SectionIndexRule::fits(in[i].st_shndx);
        // An escaped index needs the word array; without it the whole conversion fails.
        if (escaped && !ext_words) {
            genelf_error("symbol requires SYMTAB_SHNDX section");
            free_if_owned(buf, owned);
            return nullptr;
        }
        kWideSymbolFields<genelf_symbol>.narrow(buf[i], in[i]);
        // ext_words, when given, needs count entries: escaped symbols get their full index, all
        // others 0.
        if (ext_words) ext_words[i] = escaped ? in[i].st_shndx : 0;
    }
    return buf;
}

// ---------------------------------------------------------------------------
// Relocation, dynamic and five-field records

namespace {

// The common frame of the array readers: check the extent, position
// (unless the offset says not to), allocate when given no buffer, then read
// every entry with fill.
template <class Rec, class Fill>
Rec* read_records(FILE* stream, Rec* buf, uint64_t count, uint64_t offset, bool reposition,
                  uint64_t file_size, const char* what, Fill fill)
{
    // A count of 0 hands buf back untouched, without an extent check.
    if (count == 0) return buf;
    uint64_t where = reposition ? offset : GENELF_NO_OFFSET;
    // file_size is the on-file size of one record, which can differ from sizeof(Rec).
    if (!genelf_check_extent(stream, where, count, file_size, what)) return nullptr;
    if (reposition && !seek(stream, offset, nullptr)) return nullptr;
    // A caller's buffer is filled in place and must hold count records.
    if (!buf) buf = static_cast<Rec*>(alloc_array(count, sizeof(Rec)));
    // Records are not checked one by one; a short read leaves whatever the field readers return.
    for (uint64_t i = 0; i < count; ++i) fill(buf[i]);
    return buf;
}

bool low_word_all_ones(uint64_t offset)
{
    return (offset & UINT32_MAX) == UINT32_MAX;
}

// The frame of the X readers: class 32 reads the ELF32 array and widens it,
// class 64 reads straight into the X array.
template <class X, class R32, class Read32, class Widen, class Read64>
X* read_x(FILE* stream, X* buf, uint64_t count, uint64_t offset, int32_t elf_class, uint64_t size32,
          uint64_t size64, const char* what, Read32 read32, Widen widen, Read64 read64)
{
    if (count == 0) return buf;
    if (elf_class != 32 && elf_class != 64) {
        genelf_bad_class();
        return nullptr;
    }
    // A class-32 offset must fit 32 bits, except one whose low word is all ones, which the 32-bit
    // readers treat as the current position.
    if (elf_class == 32 && !low_word_all_ones(offset) && offset > UINT32_MAX) {
        genelf_overflow();
        return nullptr;
    }
    // The value that means "read from the current position" depends on the class.
    bool all_ones = elf_class == 32 ? low_word_all_ones(offset) : offset == GENELF_NO_OFFSET;
    if (!genelf_check_extent(stream, all_ones ? GENELF_NO_OFFSET : offset, count,
                             elf_class == 32 ? size32 : size64, what))
        return nullptr;
    bool owned = buf == nullptr;
    if (owned) buf = static_cast<X*>(alloc_array(count, sizeof(X)));
    if (elf_class == 32) {
        // The 32-bit reader allocates its own staging array and decides for itself whether to
        // seek.
        R32* tmp = read32(stream, nullptr, count, offset);
        if (!tmp) {
            free_if_owned(buf, owned);
            return nullptr;
        }
        widen(buf, tmp, count);
        gen_free_hook(tmp);
        return buf;
    }
    if (!read64(stream, buf, count, offset)) {
        free_if_owned(buf, owned);
        return nullptr;
    }
    return buf;
}

}  // namespace

elf32_rel* elf_readrel(FILE* stream, elf32_rel* buf, uint64_t count, uint64_t offset)
{
    // The 32-bit readers use only the low 32 bits of the offset, and all ones there skips the
    // seek; for example 0x1FFFFFFFF reads from the current position.
    return read_records(stream, buf, count, offset & UINT32_MAX, !low_word_all_ones(offset), 8, "relocations",
                        [stream](elf32_rel& r) {
                            r.r_offset = genelf_read32(stream);
                            r.r_info = genelf_read32(stream);
                        });
}

elf64_rel* elf64_readrel(FILE* stream, elf64_rel* buf, uint64_t count, uint64_t offset)
{
    // The 64-bit readers skip the seek only for exactly GENELF_NO_OFFSET.
    return read_records(stream, buf, count, offset, offset != GENELF_NO_OFFSET, 16, "relocations",
                        [stream](elf64_rel& r) {
                            r.r_offset = genelf_read64(stream);
                            r.r_info = genelf_read64(stream);
                        });
}

uint64_t elf_rinfo_to_X(uint32_t r_info)
{
    return RelocationInfoRule::widen(r_info);
}

genelf_rel* elf_rel_to_X(genelf_rel* out, const elf32_rel* in, uint64_t count)
{
    if (!out) out = static_cast<genelf_rel*>(alloc_array(count, sizeof(genelf_rel)));
    kRelFields.widen(out, in, count);
    return out;
}

genelf_rel* genelf_readXrel(FILE* stream, genelf_rel* buf, uint64_t count, uint64_t offset, int32_t elf_class)
{
    // ELF32 relocations are 8 bytes on file and ELF64 ones are 16.
    return read_x<genelf_rel, elf32_rel>(stream, buf, count, offset, elf_class, 8, 16, "relocations",
                                         elf_readrel, elf_rel_to_X, elf64_readrel);
}

elf32_rela* elf_readrela(FILE* stream, elf32_rela* buf, uint64_t count, uint64_t offset)
{
    return read_records(stream, buf, count, offset & UINT32_MAX, !low_word_all_ones(offset), 12,
                        "relocations", [stream](elf32_rela& r) {
                            r.r_offset = genelf_read32(stream);
                            r.r_info = genelf_read32(stream);
                            // The addend is read as an unsigned word and then reinterpreted as
                            // signed.
                            r.r_addend = static_cast<int32_t>(genelf_read32(stream));
                        });
}

elf64_rela* elf64_readrela(FILE* stream, elf64_rela* buf, uint64_t count, uint64_t offset)
{
    return read_records(stream, buf, count, offset, offset != GENELF_NO_OFFSET, 24, "relocations",
                        [stream](elf64_rela& r) {
                            r.r_offset = genelf_read64(stream);
                            r.r_info = genelf_read64(stream);
                            r.r_addend = static_cast<int64_t>(genelf_read64(stream));
                        });
}

genelf_rela* elf_rela_to_X(genelf_rela* out, const elf32_rela* in, uint64_t count)
{
    if (!out) out = static_cast<genelf_rela*>(alloc_array(count, sizeof(genelf_rela)));
    kRelaFields.widen(out, in, count);
    return out;
}

genelf_rela* genelf_readXrela(FILE* stream, genelf_rela* buf, uint64_t count, uint64_t offset,
                              int32_t elf_class)
{
    return read_x<genelf_rela, elf32_rela>(stream, buf, count, offset, elf_class, 12, 24, "relocations",
                                           elf_readrela, elf_rela_to_X, elf64_readrela);
}

elf32_dyn* elf_readdyn(FILE* stream, elf32_dyn* buf, uint64_t count, uint64_t offset)
{
    return read_records(stream, buf, count, offset & UINT32_MAX, !low_word_all_ones(offset), 8,
                        "dynamic section", [stream](elf32_dyn& d) {
                            // d_tag is signed, so the word is reinterpreted.
                            d.d_tag = static_cast<int32_t>(genelf_read32(stream));
                            d.d_val = genelf_read32(stream);
                        });
}

elf64_dyn* elf64_readdyn(FILE* stream, elf64_dyn* buf, uint64_t count, uint64_t offset)
{
    return read_records(stream, buf, count, offset, offset != GENELF_NO_OFFSET, 16, "dynamic section",
                        [stream](elf64_dyn& d) {
                            d.d_tag = static_cast<int64_t>(genelf_read64(stream));
                            d.d_val = genelf_read64(stream);
                        });
}

genelf_dyn* elf_dyn_to_X(genelf_dyn* out, const elf32_dyn* in, uint64_t count)
{
    if (!out) out = static_cast<genelf_dyn*>(alloc_array(count, sizeof(genelf_dyn)));
    kDynFields.widen(out, in, count);
    return out;
}

genelf_dyn* genelf_readXdyn(FILE* stream, genelf_dyn* buf, uint64_t count, uint64_t offset, int32_t elf_class)
{
    // Unlike the other readers, an unknown class here gives null without a message.
    if (elf_class != 32 && elf_class != 64) return nullptr;
    // For class 32, a count above 32 bits is reported as overflow.
    if (elf_class == 32 && count > UINT32_MAX) {
        genelf_overflow();
        return nullptr;
    }
    return read_x<genelf_dyn, elf32_dyn>(stream, buf, count, offset, elf_class, 8, 16, "dynamic section",
                                         elf_readdyn, elf_dyn_to_X, elf64_readdyn);
}

elf32_record5* elf_readrecord5(FILE* stream, elf32_record5* buf, uint64_t count, uint64_t offset)
{
    // Unlike the ELF32 relocation and dynamic readers, this one uses the full offset and skips the
    // seek only for exactly GENELF_NO_OFFSET; its records are five 4-byte words, 20 bytes.
    return read_records(stream, buf, count, offset, offset != GENELF_NO_OFFSET, 20, "records",
                        [stream](elf32_record5& r) {
                            r.r5_word0 = genelf_read32(stream);
                            r.r5_addr1 = genelf_read32(stream);
                            r.r5_addr2 = genelf_read32(stream);
                            r.r5_addr3 = genelf_read32(stream);
                            r.r5_word4 = genelf_read32(stream);
                        });
}

elf64_record5* elf64_readrecord5(FILE* stream, elf64_record5* buf, uint64_t count, uint64_t offset)
{
    // On file: a 4-byte word, three 8-byte addresses, then another 4-byte word, 32 bytes in all.
    return read_records(stream, buf, count, offset, offset != GENELF_NO_OFFSET, 32, "records",
                        [stream](elf64_record5& r) {
                            r.r5_word0 = genelf_read32(stream);
                            r.r5_addr1 = genelf_read64(stream);
                            r.r5_addr2 = genelf_read64(stream);
                            r.r5_addr3 = genelf_read64(stream);
                            r.r5_word4 = genelf_read32(stream);
                        });
}

genelf_record5* elf_record5_to_X(genelf_record5* out, const elf32_record5* in, uint64_t count)
{
    if (!out) out = static_cast<genelf_record5*>(alloc_array(count, sizeof(genelf_record5)));
    kRecord5Fields.widen(out, in, count);
    return out;
}

genelf_record5* genelf_readXrecord5(FILE* stream, genelf_record5* buf, uint64_t count, uint64_t offset,
                                    int32_t elf_class)
{
    return read_x<genelf_record5, elf32_record5>(stream, buf, count, offset, elf_class, 20, 32, "records",
                                                 elf_readrecord5, elf_record5_to_X, elf64_readrecord5);
}

uint32_t genelf_rinfo_to_elf(uint64_t r_info)
{
    // A value that does not fit the 32-bit form is reported as overflow and gives 0.
    if (!RelocationInfoRule::fits(r_info)) {
        genelf_overflow();
        return 0;
    }
    return RelocationInfoRule::narrow(r_info);
}
