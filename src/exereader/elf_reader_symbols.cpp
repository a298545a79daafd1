// Symbol positions, symbol indexes, relocations and secondary symbol tables
// of the executable reader.
#include "exereader/elf_reader_symbols.h"

#include "exereader/genelf_internal.h"
#include "exereader/genelf_widening.h"
#include "shared/gen_alloc.h"
#include "shared/gen_format.h"

namespace {

// Section types of relocation records: 4 marks records with an explicit addend (24 bytes in ELF64,
// 12 in ELF32) and 9 marks records without one (16 or 8 bytes). elf_reader_load_relocations picks
// its entry size from them.
constexpr uint32_t kShtRela = 4;
constexpr uint32_t kShtRel = 9;

// Zero when there is no reader or no header, so every index check through valid_section fails for
// such a reader and nothing reads section_headers.
uint32_t section_count(const elf_reader* r)
{
    return r && r->header ? r->header->e_shnum : 0;
}

bool valid_section(const elf_reader* r, uint32_t index)
{
    return index < section_count(r);
}

// Gives a pointer into strings at the symbol's name offset, or null when the table is missing or
// the offset lies at or beyond size; an offset equal to size is refused.
const char* name_in(const char* strings, uint64_t size, uint32_t st_name)
{
    // Offsets read as signed: a negative one names nothing.
    if (!strings || static_cast<int32_t>(st_name) < 0 || st_name >= size) return nullptr;
    return strings + st_name;
}

// The key of a section position among symbols: its section and its offset
// (relocatable files) or its address.
genelf_wide_symbol key_of(const elf_reader* r, elf_position pos)
{
    // Only st_shndx and st_value are filled, because elf_symbol_address_less compares nothing
    // else. A position with section -1 becomes 0xFFFFFFFF, and in a non-relocatable file an
    // invalid section gives address 0.
    genelf_wide_symbol key;
    key.st_shndx = static_cast<uint32_t>(pos.section);
    key.st_value = elf_reader_is_relocatable(r) ? pos.offset : elf_reader_section_address(r, pos);
    return key;
}

using AddressSet = std::multiset<const genelf_wide_symbol*, elf_symbol_address_less>;

// The last symbol at or before the key, or null.
const genelf_wide_symbol* last_at_or_before(const AddressSet& set, const genelf_wide_symbol* key)
{
    // upper_bound lands past every symbol equal to the key, so stepping back gives the last of the
    // equals. The result may lie in a lower section, which callers check. Example: with symbols at
    // (1,0x10) and (1,0x20), key (1,0x18) gives the first.
    auto it = set.upper_bound(key);
    if (it == set.begin()) return nullptr;
    return *--it;
}

// Adds each symbol of one table to whichever of names and addresses is non-null. Symbols without a
// readable name are left out. Unless any_binding is set, only bindings 1 and 2 (the high nibble of
// st_info) are kept. skip, when given, sees each remaining symbol with its name and drops it by
// returning true. The indexes hold pointers into syms and strings, which must outlive them.
void index_table(const genelf_wide_symbol* syms, uint32_t count, const char* strings, uint64_t strings_size,
                 elf_symbol_name_index* names, elf_symbol_address_index* addresses, bool any_binding,
                 bool (*skip)(const genelf_wide_symbol*, const char*))
{
    if (!names && !addresses) return;
    for (uint32_t i = 0; i < count; ++i) {
        const genelf_wide_symbol* s = &syms[i];
        const char* name = name_in(strings, strings_size, s->st_name);
        if (!name) continue;
        uint8_t binding = s->st_info >> 4;
        if (!any_binding && binding != 1 && binding != 2) continue;
        if (skip && skip(s, name)) continue;
        if (names) names->entries.emplace(name, s);
        if (addresses) addresses->entries.insert(s);
    }
}

// Reads one field of 4 or 8 bytes at the stream's position and moves the reader's tracked offset
// by the same width, so curr_position stays in step with the stream for read_relocated. Success is
// judged by the error serial rather than by the value, because a failed read under a registered
// error flag returns instead of ending the program, and a zero value is legal.
bool read_field(elf_reader* r, int width, uint64_t* value)
{
    uint32_t serial = genelf_error_serial();
    *value = width == 4 ? genelf_read32(r->stream) : genelf_read64(r->stream);
    r->curr_position.offset += static_cast<uint64_t>(width);
    return genelf_error_serial() == serial;
}

}  // namespace

// ---------------------------------------------------------------------------
// Symbols and positions

const genelf_wide_symbol* elf_reader_symbol(const elf_reader* reader, int32_t index)
{
    // index must lie in [0, symtab_count); a null reader, or one without tables, yields null.
    const elf_symbol_tables* t = reader ? reader->symbols : nullptr;
    if (!t || index < 0 || static_cast<uint32_t>(index) >= t->symtab_count) return nullptr;
    return &t->symtab[index];
}

int32_t elf_reader_symbol_index(const elf_reader* reader, const genelf_wide_symbol* symbol)
{
    const elf_symbol_tables* t = reader ? reader->symbols : nullptr;
    if (!t || !symbol || !t->symtab) return -1;
    // Compared as addresses of the record array, without arithmetic on a
    // pointer that may not be one of its records.
    auto base = reinterpret_cast<uintptr_t>(t->symtab);
    auto p = reinterpret_cast<uintptr_t>(symbol);
    // Example: with records of S bytes, a pointer 2*S past the base gives index 2. A pointer one
    // byte further, one before the base, or one at or past the end of the records gives -1.
    if (p < base) return -1;
    uintptr_t d = p - base;
    if (d % sizeof(genelf_wide_symbol) != 0 || d / sizeof(genelf_wide_symbol) >= t->symtab_count) return -1;
    return static_cast<int32_t>(d / sizeof(genelf_wide_symbol));
}

// Names come from the SHT_SYMTAB string table. Records of the dynamic table need
// elf_reader_dynsym_name, since st_name is an offset into the string table of the record's own
// table.
const char* elf_reader_symbol_name(const elf_reader* reader, const genelf_wide_symbol* symbol)
{
    const elf_symbol_tables* t = reader ? reader->symbols : nullptr;
    if (!t || !symbol) return nullptr;
    return name_in(t->symtab_strings, t->symtab_strings_size, symbol->st_name);
}

const char* elf_reader_dynsym_name(const elf_reader* reader, const genelf_wide_symbol* symbol)
{
    const elf_symbol_tables* t = reader ? reader->symbols : nullptr;
    if (!t || !symbol) return nullptr;
    return name_in(t->dynsym_strings, t->dynsym_strings_size, symbol->st_name);
}

// In a relocatable file st_value is an offset in its section, so the section's sh_addr is added;
// otherwise st_value already is an address. Example: sh_addr 0x4000, st_value 0x10 and offset 4
// give 0x4014 in a relocatable file and 0x14 otherwise. A null symbol gives 0, and so does a
// reserved or out-of-range section in a relocatable file.
uint64_t elf_reader_symbol_address(const elf_reader* reader, const genelf_wide_symbol* symbol,
                                   uint64_t offset)
{
    if (!symbol) return 0;
    if (!elf_reader_is_relocatable(reader)) return symbol->st_value + offset;
    if (!valid_section(reader, symbol->st_shndx)) return 0;
    return reader->section_headers[symbol->st_shndx].sh_addr + symbol->st_value + offset;
}

// The section's start address plus the offset; a negative or out-of-range section gives 0.
uint64_t elf_reader_section_address(const elf_reader* reader, elf_position pos)
{
    if (pos.section < 0 || !valid_section(reader, static_cast<uint32_t>(pos.section))) return 0;
    return reader->section_headers[pos.section].sh_addr + pos.offset;
}

// On any failure out keeps section -1 with the given offset. In a non-relocatable file the byte
// offset is the distance from the section's start address: sh_addr 0x4000, st_value 0x4010 and
// offset 8 give 0x18. A value below sh_addr wraps to a huge unsigned number, which the signed test
// rejects. An offset equal to sh_size, one past the end, is accepted.
bool elf_reader_symbol_to_position(const elf_reader* reader, elf_position* out,
                                   const genelf_wide_symbol* symbol, uint64_t offset)
{
    *out = elf_position{-1, offset};
    if (!symbol) return false;
    uint32_t sec = symbol->st_shndx;
    // Reserved section values (0xFFFFFF00 and up) are negative as int32 and so fail here.
    if (static_cast<int32_t>(sec) < 0 || !valid_section(reader, sec)) return false;
    const genelf_secheader& s = reader->section_headers[sec];
    uint64_t byte_offset = elf_reader_is_relocatable(reader) ? offset + symbol->st_value
                                                             : offset + (symbol->st_value - s.sh_addr);
    if (static_cast<int64_t>(byte_offset) < 0 || byte_offset > s.sh_size) return false;
    *out = elf_position{static_cast<int32_t>(sec), byte_offset};
    return true;
}

// With absolute set, the result names no symbol, carries the symbol's address and always succeeds.
// Otherwise it names the symbol's index in the SHT_SYMTAB records with offset 0, and it fails for
// a record outside that array.
bool elf_reader_symbol_position(const elf_reader* reader, elf_symbol_position* out,
                                const genelf_wide_symbol* symbol, bool absolute)
{
    if (absolute) {
        *out = elf_symbol_position{-1, elf_reader_symbol_address(reader, symbol, 0)};
        return true;
    }
    int32_t index = elf_reader_symbol_index(reader, symbol);
    *out = elf_symbol_position{index, 0};
    return index >= 0;
}

// Symbol -1 means pos.offset is an address, which is left to elf_reader_locate_address. Otherwise
// the symbol's section must equal hint unless hint is -1, and the result is the symbol's place in
// its section plus pos.offset.
bool elf_reader_position_in_section(elf_reader* reader, elf_position* out, elf_symbol_position pos,
                                    int32_t hint)
{
    if (pos.symbol == -1) return elf_reader_locate_address(reader, out, pos.offset, hint);
    const genelf_wide_symbol* s = elf_reader_symbol(reader, pos.symbol);
    if (!s) return false;
    if (hint != -1 && s->st_shndx != static_cast<uint32_t>(hint)) return false;
    return elf_reader_symbol_to_position(reader, out, s, pos.offset);
}

// For a symbol-relative position the section is the symbol's st_shndx as stored, reserved values
// included, with no check that it is a real section. An address is located in any section.
bool elf_reader_position_section(elf_reader* reader, int32_t* section, elf_symbol_position pos)
{
    if (pos.symbol != -1) {
        const genelf_wide_symbol* s = elf_reader_symbol(reader, pos.symbol);
        if (!s) return false;
        *section = static_cast<int32_t>(s->st_shndx);
        return true;
    }
    elf_position p;
    if (!elf_reader_locate_address(reader, &p, pos.offset, -1)) return false;
    *section = p.section;
    return true;
}

// Same lookup as elf_reader_position_in_section, keeping only the offset within the section.
bool elf_reader_position_offset(elf_reader* reader, uint64_t* offset, elf_symbol_position pos, int32_t hint)
{
    elf_position p;
    if (!elf_reader_position_in_section(reader, &p, pos, hint)) return false;
    *offset = p.offset;
    return true;
}

bool elf_reader_symbol_position_in_named_section(elf_reader* reader, elf_position* out,
                                                 elf_symbol_position pos, const char* section_name)
{
    int32_t index = -1;
    if (!elf_reader_find_section(reader, &index, section_name)) return false;
    return elf_reader_position_in_section(reader, out, pos, index);
}

// Unlike elf_reader_position_in_section, this needs a symbol index (symbol -1 fails) and does not
// check the result against the section's size.
bool elf_reader_offset_in_symbol_section(const elf_reader* reader, uint64_t* offset, elf_symbol_position pos,
                                         int32_t hint)
{
    const genelf_wide_symbol* s = elf_reader_symbol(reader, pos.symbol);
    if (!s) return false;
    if (hint != -1 && s->st_shndx != static_cast<uint32_t>(hint)) return false;
    if (elf_reader_is_relocatable(reader)) {
        *offset = s->st_value + pos.offset;
        return true;
    }
    // Without a valid section there is no address to count from.
    if (!valid_section(reader, s->st_shndx)) return false;
    *offset = s->st_value - reader->section_headers[s->st_shndx].sh_addr + pos.offset;
    return true;
}

// Two symbol-relative positions must share a section and are compared by st_value plus offset;
// these are addresses in a non-relocatable file and section offsets otherwise. If either position
// is an address, both are turned into addresses. Example: 0x30+4 against 0x10+0 gives 0x24.
bool elf_reader_position_difference(const elf_reader* reader, int64_t* difference, elf_symbol_position a,
                                    elf_symbol_position b)
{
    if (a.symbol != -1 && b.symbol != -1) {
        const genelf_wide_symbol* sa = elf_reader_symbol(reader, a.symbol);
        const genelf_wide_symbol* sb = elf_reader_symbol(reader, b.symbol);
        if (!sa || !sb || sa->st_shndx != sb->st_shndx) return false;
        *difference = static_cast<int64_t>((sa->st_value + a.offset) - (sb->st_value + b.offset));
        return true;
    }
    auto address = [reader](elf_symbol_position p) {
        if (p.symbol == -1) return p.offset;
        return elf_reader_symbol_address(reader, elf_reader_symbol(reader, p.symbol), p.offset);
    };
    *difference = static_cast<int64_t>(address(a) - address(b));
    return true;
}

// Moves the reader's stream to the symbol's byte plus offset; it fails without seeking when that
// position is outside the symbol's section.
bool elf_reader_seek_symbol(elf_reader* reader, const genelf_wide_symbol* symbol, uint64_t offset)
{
    elf_position p;
    if (!elf_reader_symbol_to_position(reader, &p, symbol, offset)) return false;
    return reader->seek_to_position(p.section, p.offset);
}

// ---------------------------------------------------------------------------
// Indexes

void elf_reader_index_symbols(const elf_reader* reader, elf_symbol_name_index* names,
                              elf_symbol_address_index* addresses)
{
    // Indexes bindings 1 and 2 only (global and weak in the ELF standard); a reader without tables
    // leaves both indexes untouched.
    const elf_symbol_tables* t = reader->symbols;
    if (!t) return;
    index_table(t->symtab, t->symtab_count, t->symtab_strings, t->symtab_strings_size, names, addresses,
                false, nullptr);
}

// Takes every binding and leaves the choice to skip, which may be null to keep all named symbols.
void elf_reader_index_symbols_filtered(const elf_reader* reader, elf_symbol_name_index* names,
                                       elf_symbol_address_index* addresses,
                                       bool (*skip)(const genelf_wide_symbol* symbol, const char* name))
{
    const elf_symbol_tables* t = reader->symbols;
    if (!t) return;
    index_table(t->symtab, t->symtab_count, t->symtab_strings, t->symtab_strings_size, names, addresses, true,
                skip);
}

// Same selection as elf_reader_index_symbols, over the dynamic table. The stored pointers point
// into dynsym, so elf_reader_symbol_index gives -1 for them.
void elf_reader_index_dynamic_symbols(const elf_reader* reader, elf_symbol_name_index* names,
                                      elf_symbol_address_index* addresses)
{
    const elf_symbol_tables* t = reader->symbols;
    if (!t) return;
    index_table(t->dynsym, t->dynsym_count, t->dynsym_strings, t->dynsym_strings_size, names, addresses,
                false, nullptr);
}

// stored_name, when non-null, receives the key kept in the index, which is a pointer into the
// reader's string table rather than name itself.
const genelf_wide_symbol* elf_reader_symbol_by_name(const elf_symbol_name_index* names, const char* name,
                                                    const char** stored_name)
{
    if (!names || !name) return nullptr;
    auto it = names->entries.find(name);
    if (it == names->entries.end()) return nullptr;
    // find may land on any of equal names; the first is wanted.
    it = names->entries.lower_bound(name);
    if (stored_name) *stored_name = it->first;
    return it->second;
}

// Finds an exact match only. lower_bound gives the first symbol not below the key in (section,
// value) order, and it must equal the key in both fields. Of several symbols at one place, the
// first in the index is returned.
const genelf_wide_symbol* elf_reader_symbol_at(const elf_symbol_address_index* addresses,
                                               const elf_reader* reader, elf_position pos)
{
    genelf_wide_symbol key = key_of(reader, pos);
    auto it = addresses->entries.lower_bound(&key);
    if (it == addresses->entries.end()) return nullptr;
    const genelf_wide_symbol* s = *it;
    return s->st_shndx == key.st_shndx && s->st_value == key.st_value ? s : nullptr;
}

// Converts the symbol-relative position to a section position first, and gives null when that
// conversion fails.
const genelf_wide_symbol* elf_reader_symbol_at_position(const elf_symbol_address_index* addresses,
                                                        elf_reader* reader, elf_symbol_position pos)
{
    elf_position p;
    if (!elf_reader_position_in_section(reader, &p, pos, -1)) return nullptr;
    return elf_reader_symbol_at(addresses, reader, p);
}

// Gives the symbol at the position, or the closest one below it in index order. That symbol may
// belong to an earlier section, so a caller that needs the same section compares st_shndx.
const genelf_wide_symbol* elf_reader_symbol_before(const elf_symbol_address_index* addresses,
                                                   const elf_reader* reader, elf_position pos)
{
    genelf_wide_symbol key = key_of(reader, pos);
    return last_at_or_before(addresses->entries, &key);
}

const genelf_wide_symbol* elf_reader_symbol_before_position(const elf_symbol_address_index* addresses,
                                                            elf_reader* reader, elf_symbol_position pos)
{
    elf_position p;
    if (!elf_reader_position_in_section(reader, &p, pos, -1)) return nullptr;
    return elf_reader_symbol_before(addresses, reader, p);
}

// Looks at the last symbol at or before the key and the first at or after it, keeps each only if
// it lies in the key's section, then picks the closer one; a tie goes to the later one. Example:
// key 0x110 between symbols at 0x100 and 0x120 gives the one at 0x120, but a symbol at 0x108 below
// would win.
const genelf_wide_symbol* elf_reader_nearest_symbol(const elf_symbol_address_index* addresses,
                                                    const elf_reader* reader, elf_position pos)
{
    genelf_wide_symbol key = key_of(reader, pos);
    const genelf_wide_symbol* lo = last_at_or_before(addresses->entries, &key);
    auto hi_it = addresses->entries.lower_bound(&key);
    const genelf_wide_symbol* hi = hi_it == addresses->entries.end() ? nullptr : *hi_it;
    bool hi_here = hi && hi->st_shndx == key.st_shndx;
    if (lo && lo->st_shndx == key.st_shndx) {
        if (!hi_here) return lo;
        return key.st_value - lo->st_value < hi->st_value - key.st_value ? lo : hi;
    }
    return hi_here ? hi : nullptr;
}

const genelf_wide_symbol* elf_reader_nearest_symbol_to_position(const elf_symbol_address_index* addresses,
                                                                elf_reader* reader, elf_symbol_position pos)
{
    elf_position p;
    if (!elf_reader_position_in_section(reader, &p, pos, -1)) return nullptr;
    return elf_reader_nearest_symbol(addresses, reader, p);
}

// ---------------------------------------------------------------------------
// Relocations

bool elf_reader_load_relocations(elf_reader* reader, elf_relocation_index* index, int32_t target)
{
    // The index is bound to this reader and target before the search, so both stay set even when
    // no relocation section is found.
    index->reader = reader;
    index->target = target;
    uint32_t n = section_count(reader);
    uint32_t rel = 0;
    // Takes the first section of type REL or RELA whose sh_info names target. Only one such
    // section is loaded, and false means none exists.
    while (rel < n) {
        const genelf_secheader& s = reader->section_headers[rel];
        if (s.sh_info == static_cast<uint32_t>(target) && (s.sh_type == kShtRela || s.sh_type == kShtRel))
            break;
        ++rel;
    }
    if (rel == n) return false;
    const genelf_secheader& s = reader->section_headers[rel];
    bool wide = reader->elf_class == 64;
    index->rela = s.sh_type == kShtRela;
    uint64_t entry = index->rela ? (wide ? 24 : 12) : (wide ? 16 : 8);
    // Example: a 64-bit RELA section of 0x48 bytes holds 3 entries of 24 bytes; trailing bytes
    // short of a whole entry are ignored.
    uint64_t count = s.sh_size / entry;
    // The entries must lie in the file before any is read.
    if (!genelf_check_extent(reader->stream, s.sh_offset, count, entry, "relocations")) return false;
    // The reader's position is saved here and restored after the loop whether or not every entry
    // was read, so relocations can be loaded in the middle of reading another section.
    elf_position kept = reader->curr_position;
    if (!reader->seek_to_position(static_cast<int32_t>(rel), 0)) return false;
    int width = wide ? 8 : 4;
    bool ok = true;
    for (uint64_t i = 0; i < count && ok; ++i) {
        uint64_t place = 0;
        uint64_t info = 0;
        uint64_t addend = 0;
        // Fields are read in record order: place, then info, then the addend for RELA only.
        ok = read_field(reader, width, &place) && read_field(reader, width, &info);
        if (ok && index->rela) ok = read_field(reader, width, &addend);
        if (!ok) break;
        elf64_rela record{place, info, static_cast<int64_t>(addend)};
        // A 32-bit record is rebuilt from its narrow fields through kIndexRelaFields. The addend
        // is first cut to 32 bits and taken as signed, so a stored 0xFFFFFFFC stands for -4.
        if (!wide) {
            const elf32_rela narrow{static_cast<uint32_t>(place), static_cast<uint32_t>(info),
                                    static_cast<int32_t>(static_cast<uint32_t>(addend))};
            genelf_detail::kIndexRelaFields.widen(record, narrow);
        }
        // Keyed by the place; emplace keeps the first record when two records share a place.
        index->relocations.emplace(record.r_offset, elf_relocation{record.r_info, record.r_addend});
    }
    // With stored_addends, resolving treats the records as REL and adds the word read from the
    // file to each record's addend.
    if (reader->stored_addends) index->rela = false;
    (void)reader->seek_to_position(kept.section, kept.offset);
    return ok;
}

// When no relocation applies at place, out is the plain value as an address and the result is
// false. The symbol index is the high 32 bits of r_info and the type is the low 32.
bool elf_reader_resolve_relocation(const elf_relocation_index* index, elf_symbol_position* out,
                                   uint64_t place, uint64_t value)
{
    *out = elf_symbol_position{-1, value};
    auto it = index->relocations.find(place);
    if (it == index->relocations.end()) return false;
    const elf_relocation& rel = it->second;
    auto sym = static_cast<int32_t>(rel.r_info >> 32);
    auto type = static_cast<uint32_t>(rel.r_info);
    // The reader's PC-relative type gives an address-form result: the addend plus the distance
    // from place to the symbol's value. Example: addend -4, st_value 0x2000 and place 0x1000 give
    // 0xFFC.
    if (type == index->reader->pcrel32_reloc_type) {
        const genelf_wide_symbol* s = elf_reader_symbol(index->reader, sym);
        if (!s) {
            elf_reader_error(false, 0, "Relocation at 0x%I64x has invalid symbol number %d\n", place, sym);
            return false;
        }
        *out = elf_symbol_position{-1, static_cast<uint64_t>(rel.addend) + (s->st_value - place)};
        return true;
    }
    // Other types give a symbol-relative position. For REL records, whose addend stays 0, the word
    // read from the file becomes the offset.
    uint64_t offset = static_cast<uint64_t>(rel.addend);
    if (!index->rela) offset += value;
    *out = elf_symbol_position{sym, offset};
    return true;
}

// Only the low 8 bits of the type are returned, and 0 both for no relocation at place and for type
// 0.
uint32_t elf_reader_relocation_type(const elf_relocation_index* index, uint64_t place)
{
    auto it = index->relocations.find(place);
    if (it == index->relocations.end()) return 0;
    return static_cast<uint32_t>(it->second.r_info) & 0xFFu;
}

namespace {

// place is the reader's offset before the read, so it matches records keyed by their offset in the
// section being read. A failed read gives address 0.
bool read_relocated(const elf_relocation_index* index, elf_symbol_position* out, int width)
{
    elf_reader* r = index->reader;
    uint64_t place = r->curr_position.offset;
    uint64_t value = 0;
    if (!read_field(r, width, &value)) {
        *out = elf_symbol_position{-1, 0};
        return false;
    }
    return elf_reader_resolve_relocation(index, out, place, value);
}

}  // namespace

// Reads a word of the file's address width: 8 bytes for class 64, otherwise 4.
bool elf_reader_read_relocated_word(const elf_relocation_index* index, elf_symbol_position* out)
{
    return read_relocated(index, out, index->reader->elf_class == 64 ? 8 : 4);
}

bool elf_reader_read_relocated32(const elf_relocation_index* index, elf_symbol_position* out)
{
    return read_relocated(index, out, 4);
}

// Reads 32 bits and turns them into a section position, in section_name when one is given and in
// any section otherwise.
bool elf_reader_read_pointer(const elf_relocation_index* index, elf_position* out, const char* section_name)
{
    elf_symbol_position sp;
    (void)elf_reader_read_relocated32(index, &sp);
    if (section_name)
        return elf_reader_symbol_position_in_named_section(index->reader, out, sp, section_name);
    return elf_reader_position_in_section(index->reader, out, sp, -1);
}

// ---------------------------------------------------------------------------
// Secondary symbols

void elf_reader_replace_symbols(elf_symbol_tables* tables, const elf_symbol_tables* other)
{
    // Only an empty symbol table may be replaced; the dynamic table is left as it is.
    if (tables->symtab_count != 0) {
        elf_reader_error(true, 0, "Tried to replace a non-empty symbol table");
        return;
    }
    gen_free_and_null(&tables->symtab);
    gen_free_and_null(&tables->symtab_strings);
    tables->symtab_strings_size = 0;
    uint32_t count = other->symtab_count;
    // A source with count 0 or no records leaves symtab null and the count at 0. An allocation
    // failure returns with the strings already freed and unset.
    if (count != 0 && other->symtab) {
        tables->symtab =
            static_cast<genelf_wide_symbol*>(genelf_detail::alloc_array(count, sizeof(genelf_wide_symbol)));
        if (!tables->symtab) return;
        memcpy(tables->symtab, other->symtab, sizeof(genelf_wide_symbol) * count);
        tables->symtab_count = count;
    }
    // One NUL beyond the copied bytes, like every table the reader keeps.
    uint64_t size = other->symtab_strings ? other->symtab_strings_size : 0;
    tables->symtab_strings = static_cast<char*>(gen_alloc_hook(1, size + 1));
    if (size != 0) memcpy(tables->symtab_strings, other->symtab_strings, size);
    // Example: 10 source bytes give an 11-byte buffer with byte 10 set to NUL, while the recorded
    // size stays 10.
    tables->symtab_strings[size] = '\0';
    tables->symtab_strings_size = size;
}

// Frees both symbol tables and their strings and zeroes their counts and sizes. Bit 1 of flags
// also deletes the tables object itself, which must then have come from new, as in
// elf_reader_merge_secondary.
void elf_reader_destroy_symbols(elf_symbol_tables* tables, uint32_t flags)
{
    if (!tables) return;
    gen_free_and_null(&tables->symtab);
    gen_free_and_null(&tables->symtab_strings);
    gen_free_and_null(&tables->dynsym);
    gen_free_and_null(&tables->dynsym_strings);
    tables->symtab_count = 0;
    tables->dynsym_count = 0;
    tables->symtab_strings_size = 0;
    tables->dynsym_strings_size = 0;
    if (flags & 1) delete tables;
}

void elf_reader_merge_secondary(elf_reader* primary, const elf_reader* secondary)
{
    // The primary always ends up with a tables object, even when the secondary has none to give.
    if (!primary->symbols) primary->symbols = new elf_symbol_tables{};
    if (!secondary->symbols) return;
    // A primary with symbols of its own is an internal error; when the
    // report returns, its table stays as it is.
    bool had_symbols = primary->symbols->symtab_count != 0;
    elf_reader_replace_symbols(primary->symbols, secondary->symbols);
    if (had_symbols) return;
    elf_symbol_tables* t = primary->symbols;
    if (t->symtab_count == 0) return;
    primary->secondary_symbols = true;
    // Builds a map from each secondary section index to the first primary section with the same
    // name, or 0 when there is none. A name found more than once is reported through
    // elf_reader_error, and the first match is kept.
    uint32_t nsec = section_count(secondary);
    uint32_t npri = section_count(primary);
    auto* mapping = static_cast<uint32_t*>(genelf_detail::alloc_array(nsec, sizeof(uint32_t)));
    for (uint32_t i = 0; i < nsec && mapping; ++i) {
        const char* name = genelf_name_at(secondary->section_names, secondary->section_names_size,
                                          secondary->section_headers[i].sh_name);
        mapping[i] = 0;
        int matches = 0;
        for (uint32_t j = 0; j < npri; ++j) {
            const char* pname = genelf_name_at(primary->section_names, primary->section_names_size,
                                               primary->section_headers[j].sh_name);
            if (strcmp(name, pname) != 0) continue;
            if (matches++ == 0) mapping[i] = j;
        }
        if (matches > 1) elf_reader_error(false, 2, "Section %s appears more than once", name);
    }
    // Each copied symbol's section index is rewritten through the map. Indexes at or beyond the
    // secondary count, reserved values included, become 0, and so do all indexes when the map
    // could not be allocated. Example: secondary section 3, named like primary section 5, turns
    // st_shndx 3 into 5.
    for (uint32_t k = 0; k < t->symtab_count; ++k) {
        uint32_t& shndx = t->symtab[k].st_shndx;
        shndx = mapping && shndx < nsec ? mapping[shndx] : 0;
    }
    gen_free_hook(mapping);
}

// ---------------------------------------------------------------------------
// Position texts

const char* elf_position_text(elf_position pos)
{
    // The text lives in a static buffer that the next call overwrites, so it must be copied before
    // calling again. Section -1 prints without a section number.
    static char text[80];
    if (pos.section == -1)
        (void)gen_snprintf(text, sizeof text, "NoSec:0x%I64x", pos.offset);
    else
        (void)gen_snprintf(text, sizeof text, "SecOff:%d:0x%I64x", pos.section, pos.offset);
    return text;
}

const char* elf_position_short_text(elf_position pos)
{
    // Same form without the prefixes, in its own static buffer, separate from the one
    // elf_position_text uses.
    static char text[80];
    if (pos.section == -1)
        (void)gen_snprintf(text, sizeof text, "0x%I64x", pos.offset);
    else
        (void)gen_snprintf(text, sizeof text, "%d:0x%I64x", pos.section, pos.offset);
    return text;
}

elf_position elf_position_plus(elf_position pos, int32_t delta)
{
    // delta is sign-extended before the unsigned add, so a negative delta subtracts: offset 0x10
    // plus -4 gives 0xC, and going below 0 wraps.
    pos.offset += static_cast<uint64_t>(static_cast<int64_t>(delta));
    return pos;
}

elf_position elf_position_plus(int32_t delta, elf_position pos)
{
    return elf_position_plus(pos, delta);
}
